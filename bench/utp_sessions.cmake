# Whole-engine uTP against TCP: two sessions of ours in one process.
add_executable(bench_utp_sessions ${CMAKE_CURRENT_SOURCE_DIR}/bench_utp_sessions.cpp)
fw_target(bench_utp_sessions)
target_include_directories(bench_utp_sessions PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(bench_utp_sessions PRIVATE swarmkeep OpenSSL::Crypto)
set_target_properties(bench_utp_sessions PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(benchmarks bench_utp_sessions)
