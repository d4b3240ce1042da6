# The web server under wrk: a plain program that bench/web_load.sh starts.
add_executable(bench_web_server ${CMAKE_CURRENT_SOURCE_DIR}/bench_web_server.cpp)
fw_target(bench_web_server)
target_link_libraries(bench_web_server PRIVATE ferrowisp_webui)
set_target_properties(bench_web_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(benchmarks bench_web_server)
