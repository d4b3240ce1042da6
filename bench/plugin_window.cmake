# A plugin window with 10,000 rows: the frame time of each refresh the plugin
# sends, with the software renderer.
find_package(Qt6 6.4 REQUIRED COMPONENTS Quick)
add_executable(bench_plugin_window ${CMAKE_CURRENT_SOURCE_DIR}/bench_plugin_window.cpp)
fw_target(bench_plugin_window)
target_link_libraries(bench_plugin_window PRIVATE ferrowisp_ui ferrowisp_plugins Qt6::Quick)
set_target_properties(bench_plugin_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(benchmarks bench_plugin_window)
