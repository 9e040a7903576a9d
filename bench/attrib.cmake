# Attribution lookups on the real kernel (root and a writable cgroup v2
# mount; skipped with the reason otherwise).
fw_add_bench(attrib_lookup
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/attrib_lookup.cc
                     ${PROJECT_SOURCE_DIR}/tests/attrib/kernel_util.cc
                     ${PROJECT_SOURCE_DIR}/tests/attrib/batch_lookup.cc
             LIBS fw_attrib)
target_include_directories(bench_attrib_lookup PRIVATE ${PROJECT_SOURCE_DIR}/tests)
