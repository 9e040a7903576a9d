# The configuration store's snapshots, apart from the handlers that use them.
fw_add_test(agent_config_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_store_test.cc
  LIBS fw_agent)
