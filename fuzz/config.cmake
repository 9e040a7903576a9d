fw_add_fuzzer(config_yaml SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_yaml.cc LIBS fw_config)
