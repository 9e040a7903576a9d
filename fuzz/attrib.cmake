fw_add_fuzzer(attrib_sockdiag SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/attrib_sockdiag.cc
              LIBS fw_attrib)
