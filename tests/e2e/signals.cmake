# DNS signals through the whole agent in network namespaces, against dnsmasq.
foreach(case tunnel_and_burst encrypted_dns ecs off_by_default)
  add_test(NAME signals_e2e_${case}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/signals_e2e.py $<TARGET_FILE:tnw-ferrowatch>
                   ${case})
  set_tests_properties(signals_e2e_${case} PROPERTIES TIMEOUT 120 LABELS e2e)
endforeach()
