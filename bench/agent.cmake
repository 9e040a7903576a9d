# The agent's handlers per observation (see bench/soak.sh for the whole agent
# under load).
fw_add_bench(agent_handlers SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_handlers.cc LIBS fw_agent)
target_include_directories(bench_agent_handlers PRIVATE ${PROJECT_SOURCE_DIR}/tests)
