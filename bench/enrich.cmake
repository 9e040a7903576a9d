fw_add_bench(enrich_tables SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/enrich_tables.cc LIBS fw_enrich fw_capture)
fw_add_bench(agent_enrich SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agent_enrich.cc LIBS fw_agent)
