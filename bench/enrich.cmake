fw_add_bench(enrich_tables SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/enrich_tables.cc LIBS fw_enrich)
