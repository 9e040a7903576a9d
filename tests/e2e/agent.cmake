# Whole-agent runs in network namespaces (root, iproute2, nftables, conntrack,
# dnsmasq, dig). Each case builds and removes its own namespaces.
foreach(case stdout_events collector_summaries reload early_flush notify startup_failure
             stop_drains stop_after_lookups dry_run_spool privileges metrics syslog tracking self_by_name)
  # Debian's interpreter, the one its python3-prometheus-client is installed
  # for (the metrics case parses with it).
  add_test(NAME agent_e2e_${case}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/agent_e2e.py $<TARGET_FILE:tnw-ferrowatch>
                   ${case})
  set_tests_properties(agent_e2e_${case} PROPERTIES TIMEOUT 120 LABELS e2e)
endforeach()
