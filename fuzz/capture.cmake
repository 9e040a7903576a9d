# Frame decoder of the DNS capture.
fw_add_fuzzer(capture_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_decode.cc LIBS fw_capture)
