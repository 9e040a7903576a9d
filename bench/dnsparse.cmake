fw_add_bench(dns_decode_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dns_decode_parse.cc
             LIBS fw_dnsparse fw_capture)
