fw_add_bench(agg_add SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agg_add.cc LIBS fw_agg)
