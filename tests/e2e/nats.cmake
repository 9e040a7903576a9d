# Mode nats end to end: the agent in its namespace publishing to a
# nats-server in the other one, read back with a small client.
pkg_check_modules(E2E_NATS REQUIRED IMPORTED_TARGET libnats)
add_executable(nats_probe nats_probe.cc ${PROJECT_SOURCE_DIR}/tests/output/nats_server.cc
                          ${PROJECT_SOURCE_DIR}/tests/output/rsyslog.cc)
target_include_directories(nats_probe PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(nats_probe PRIVATE PkgConfig::E2E_NATS)
add_test(NAME agent_e2e_nats
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/agent_e2e.py $<TARGET_FILE:tnw-ferrowatch>
                 nats $<TARGET_FILE:nats_probe>)
set_tests_properties(agent_e2e_nats PROPERTIES TIMEOUT 120 LABELS e2e)
