# Connection updates on the real kernel: steady transfers over TCP, UDP and
# IPv6 for 35 s, events and windows, and the accounting switch off (root,
# iproute2, nftables, conntrack, dnsmasq).
foreach(case events windows acct_off)
  add_test(NAME updates_e2e_${case}
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/updates_e2e.py $<TARGET_FILE:tnw-ferrowatch>
                   ${case})
  set_tests_properties(updates_e2e_${case} PROPERTIES TIMEOUT 150 LABELS e2e)
endforeach()
