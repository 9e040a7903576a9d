fw_add_fuzzer(dnsparse_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dnsparse_parse.cc
              LIBS fw_dnsparse)
fw_add_fuzzer(dnsparse_answers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dnsparse_answers.cc
              LIBS fw_dnsparse)
