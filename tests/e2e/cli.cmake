# The process entry: switch parsing in process, and the built binary run as a
# child for the one-shot requests (-version, -help, -check-config).
fw_add_test(test_e2e_cli SOURCES cli_test.cc LIBS fw_agent)
target_compile_definitions(test_e2e_cli PRIVATE
  FW_BINARY="$<TARGET_FILE:tnw-ferrowatch>"
  FW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(test_e2e_cli tnw-ferrowatch)
