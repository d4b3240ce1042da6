# Basic credentials on every request against a session cookie, on a real server.
add_executable(bench_web_auth ${CMAKE_CURRENT_SOURCE_DIR}/bench_web_auth.cpp)
fw_target(bench_web_auth)
target_link_libraries(bench_web_auth PRIVATE ferrowisp_webui)
set_target_properties(bench_web_auth PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(benchmarks bench_web_auth)
