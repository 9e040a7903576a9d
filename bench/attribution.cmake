# What attribution adds to the flow handler per connection (see also
# bench_attrib_lookup for the kernel round trips alone).
fw_add_bench(agent_attribution SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_attribution.cc LIBS fw_agent)
