fw_add_fuzzer(enrich_answers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/enrich_answers.cc
              LIBS fw_enrich fw_dnsparse)
