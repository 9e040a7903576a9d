# The JSON array splitting of the stdout sink's replay.
fw_add_fuzzer(output_jsonarray
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_jsonarray.cc
  LIBS fw_output PkgConfig::SIMDJSON)
