# Per-event decode and conversion cost.
fw_add_bench(flows_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flows_decode.cc LIBS fw_flows)
target_include_directories(bench_flows_decode PRIVATE ${PROJECT_SOURCE_DIR}/tests)

# The watcher against conntrack -E on the real kernel (root; not a google
# benchmark: run it by hand, see the file's header).
fw_add_bench(flows_load
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flows_load.cc
                     ${PROJECT_SOURCE_DIR}/tests/flows/netns_util.cc
                     ${PROJECT_SOURCE_DIR}/tests/flows/traffic.cc
             LIBS fw_flows)
target_include_directories(bench_flows_load PRIVATE ${PROJECT_SOURCE_DIR}/tests)
