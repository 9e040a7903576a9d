# Output pipeline: Enqueue from producer threads, and delivery to a loopback
# HTTP collector (the recording server of the output tests).
pkg_check_modules(OUTPUT_BENCH_SSL REQUIRED IMPORTED_TARGET libssl)
fw_add_bench(output
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_writer.cc
          ${PROJECT_SOURCE_DIR}/tests/output/test_server.cc
  LIBS fw_output PkgConfig::OUTPUT_BENCH_SSL PkgConfig::CRYPTO PkgConfig::ZLIB PkgConfig::ZSTD)
target_include_directories(bench_output PRIVATE ${PROJECT_SOURCE_DIR}/tests)

# Bytes on the wire and CPU per event for each body compression.
fw_add_bench(output_compress
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_compress.cc
          ${PROJECT_SOURCE_DIR}/tests/output/test_server.cc
  LIBS fw_output PkgConfig::OUTPUT_BENCH_SSL PkgConfig::CRYPTO PkgConfig::ZLIB PkgConfig::ZSTD)
target_include_directories(bench_output_compress PRIVATE ${PROJECT_SOURCE_DIR}/tests)

# The soak against a collector that fails at random (a plain program: it
# prints one report; see its header for the arguments).
fw_add_bench(output_flaky
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_flaky.cc
          ${PROJECT_SOURCE_DIR}/tests/output/test_server.cc
  LIBS fw_output PkgConfig::OUTPUT_BENCH_SSL PkgConfig::CRYPTO PkgConfig::ZLIB PkgConfig::ZSTD)
target_include_directories(bench_output_flaky PRIVATE ${PROJECT_SOURCE_DIR}/tests)
