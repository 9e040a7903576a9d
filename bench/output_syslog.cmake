# The syslog sink beside the HTTP sink: delivery of the same batches to a
# loopback rsyslogd (TCP, RELP) and to the recording HTTP collector.
fw_add_bench(output_syslog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_syslog.cc
          ${PROJECT_SOURCE_DIR}/tests/output/rsyslog.cc
          ${PROJECT_SOURCE_DIR}/tests/output/test_server.cc
  LIBS fw_output PkgConfig::OUTPUT_BENCH_SSL PkgConfig::CRYPTO)
target_include_directories(bench_output_syslog PRIVATE ${PROJECT_SOURCE_DIR}/tests)
