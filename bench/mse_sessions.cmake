# Whole-engine encrypted TCP (message stream encryption) against plain TCP: two
# sessions of ours in one process.
add_executable(bench_mse_sessions ${CMAKE_CURRENT_SOURCE_DIR}/bench_mse_sessions.cpp)
fw_target(bench_mse_sessions)
target_include_directories(bench_mse_sessions PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(bench_mse_sessions PRIVATE swarmkeep ferrowisp_bittorrent OpenSSL::Crypto)
set_target_properties(bench_mse_sessions PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(benchmarks bench_mse_sessions)
