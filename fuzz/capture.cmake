# Frame decoder of the DNS capture.
fw_add_fuzzer(capture_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_decode.cc LIBS fw_capture)
# DNS over TCP: the stream reassembler of the TCP/53 capture.
fw_add_fuzzer(capture_tcp_reassembly SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_tcp_reassembly.cc
              LIBS fw_capture)
