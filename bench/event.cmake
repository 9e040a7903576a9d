fw_add_bench(event_encode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/event_encode.cc LIBS fw_event)
