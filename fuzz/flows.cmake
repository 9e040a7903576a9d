fw_add_fuzzer(flows_ctnetlink SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flows_ctnetlink.cc
              LIBS fw_flows)
target_include_directories(fuzz_flows_ctnetlink PRIVATE ${PROJECT_SOURCE_DIR}/tests)
