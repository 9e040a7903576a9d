# Comparison with peer tools; see bench/peers/run.sh.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/peers ${CMAKE_BINARY_DIR}/bench/peers)
