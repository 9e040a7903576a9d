# Attribution through the handlers. The first needs no privilege (it looks
# up its own loopback sockets); the kernel test needs root, iproute2,
# nftables, conntrack-tools and a writable cgroup v2 mount (skips otherwise).
fw_add_test(agent_attribution_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/attribution_test.cc
  LIBS fw_agent)

fw_add_test(agent_attribution_kernel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/attribution_kernel_test.cc
          ${PROJECT_SOURCE_DIR}/tests/attrib/kernel_util.cc
  LIBS fw_agent fw_flows_testbed LABELS kernel TIMEOUT 180)
