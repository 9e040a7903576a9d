# DNS enrichment on the real kernel: names on connections opened right after
# their lookup, round trips and unanswered queries, DNS over TCP (root,
# iproute2, nftables, dnsmasq, dig); summaries by transport and window; event
# times in the order the kernel saw lookups and connections.
foreach(case names shared health tcp summaries times)
  add_test(NAME enrich_e2e_${case}
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/enrich_e2e.py $<TARGET_FILE:tnw-ferrowatch>
                   ${case})
  set_tests_properties(enrich_e2e_${case} PROPERTIES TIMEOUT 120 LABELS e2e)
endforeach()
