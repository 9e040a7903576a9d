fw_add_fuzzer(event_escape SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/event_escape.cc
              LIBS fw_event PkgConfig::SIMDJSON)
