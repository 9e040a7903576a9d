# Frame decoding alone, and with the observation's payload copy.
fw_add_bench(capture_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_decode.cc LIBS fw_capture)
