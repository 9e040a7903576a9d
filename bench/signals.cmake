# DNS signals' tables: cost per message and memory under floods.
fw_add_bench(signals_tables
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals_tables.cc
  LIBS fw_signals)
