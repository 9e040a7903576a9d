# The JSON array splitting of the stdout sink's replay.
fw_add_fuzzer(output_jsonarray
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_jsonarray.cc
  LIBS fw_output PkgConfig::SIMDJSON)

# The RELP responses and the event header fields the syslog sink reads.
fw_add_fuzzer(output_syslog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_syslog.cc
  LIBS fw_output)
