# The built-in RSS plugin reading one large feed with every article kept: its
# operations per item, the largest feed that loads, the time of one load.
add_executable(bench_rss_feed ${CMAKE_CURRENT_SOURCE_DIR}/bench_rss_feed.cpp)
fw_target(bench_rss_feed)
target_include_directories(bench_rss_feed PRIVATE ${PROJECT_SOURCE_DIR}/src/plugins/tests)
target_link_libraries(bench_rss_feed PRIVATE ferrowisp_plugins rhai)
set_target_properties(bench_rss_feed PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(benchmarks bench_rss_feed)
