# The NATS JetStream sink beside the HTTP sink: the same batches published
# into R3 and R1 streams on three loopback nats-server processes and posted to
# the recording HTTP collector, with the ceilings plain publishers of the
# client library reach on the same streams; and the one-minute fault run of the NATS sink
# under the writer (node kills and a whole-cluster outage at 50k events/s).
pkg_check_modules(OUTPUT_BENCH_NATS REQUIRED IMPORTED_TARGET libnats)
fw_add_bench(output_nats
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_nats.cc
          ${PROJECT_SOURCE_DIR}/tests/output/nats_server.cc
          ${PROJECT_SOURCE_DIR}/tests/output/rsyslog.cc
          ${PROJECT_SOURCE_DIR}/tests/output/test_server.cc
  LIBS fw_output PkgConfig::OUTPUT_BENCH_NATS PkgConfig::OUTPUT_BENCH_SSL PkgConfig::CRYPTO)
target_include_directories(bench_output_nats PRIVATE ${PROJECT_SOURCE_DIR}/tests)
