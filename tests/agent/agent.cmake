# Agent core tests. The loop/notify test needs nothing but the base library;
# the event builder, handler and concurrency tests need the subsystems the
# handlers call.
fw_add_test(agent_loop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_test.cc ${CMAKE_CURRENT_LIST_DIR}/loop_test.cc
  LIBS fw_agent_loop)

fw_add_test(agent_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_test.cc ${CMAKE_CURRENT_LIST_DIR}/flow_handler_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/dns_handler_test.cc ${CMAKE_CURRENT_LIST_DIR}/status_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/reload_test.cc ${CMAKE_CURRENT_LIST_DIR}/concurrency_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/dns_enrich_test.cc
  LIBS fw_agent)

# The connection-update table and the handler's interim records.
fw_add_test(agent_updates_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_table_test.cc ${CMAKE_CURRENT_LIST_DIR}/updates_test.cc
  LIBS fw_agent)

# Needs root, iproute2, nftables and conntrack-tools.
fw_add_test(agent_updates_kernel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updates_kernel_test.cc
  LIBS fw_agent fw_flows_testbed LABELS kernel TIMEOUT 120)

# Heap allocations of the DNS handler per message: a binary of its own, since
# it replaces the global allocation functions to count them.
fw_add_test(agent_alloc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_alloc_test.cc
  LIBS fw_agent)
