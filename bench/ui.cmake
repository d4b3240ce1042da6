# The window: one refresh tick over FW_BENCH_TORRENTS torrents (Google Benchmark), and the
# main window's opening time and scrolling frame times with the software renderer.
find_package(Qt6 6.4 REQUIRED COMPONENTS Quick Test)
fw_bench(ui_refresh LIBS ferrowisp_ui)
add_executable(bench_ui_frames ${CMAKE_CURRENT_SOURCE_DIR}/bench_ui_frames.cpp)
fw_target(bench_ui_frames)
target_link_libraries(bench_ui_frames PRIVATE ferrowisp_ui Qt6::Quick)
set_target_properties(bench_ui_frames PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(benchmarks bench_ui_frames)
# The details panel's Files tab with 10,000 files: a refresh tick, the first frame and scrolling.
add_executable(bench_details_files ${CMAKE_CURRENT_SOURCE_DIR}/bench_details_files.cpp)
fw_target(bench_details_files)
target_link_libraries(bench_details_files PRIVATE ferrowisp_ui Qt6::Quick)
set_target_properties(bench_details_files PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(benchmarks bench_details_files)
# The Add torrent dialog with 10,000 files: its opening time and folder toggles.
add_executable(bench_add_dialog ${CMAKE_CURRENT_SOURCE_DIR}/bench_add_dialog.cpp)
fw_target(bench_add_dialog)
target_link_libraries(bench_add_dialog PRIVATE ferrowisp_ui Qt6::Quick)
set_target_properties(bench_add_dialog PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(benchmarks bench_add_dialog)
# The whole refresh tick over a running service with many torrents; uses the
# service's test support to set up its profile, so it needs the tests built too.
if(TARGET ferrowisp_bittorrent_test_support)
  fw_bench(ui_tick LIBS ferrowisp_ui ferrowisp_bittorrent_test_support)
endif()
