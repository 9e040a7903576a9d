# What DNS signals read of a question name.
fw_add_fuzzer(signals_names
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals_names.cc
  LIBS fw_signals)
