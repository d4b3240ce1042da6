# A torrent of many small files between two of our engines and between two
# qbittorrent-nox, on loopback.
if(TARGET fw_testing_peers)
  add_executable(bench_small_files ${CMAKE_CURRENT_SOURCE_DIR}/bench_small_files.cpp)
  fw_target(bench_small_files)
  target_include_directories(bench_small_files PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_small_files PRIVATE ferrowisp_bittorrent swarmkeep fw_testing_peers)
  set_target_properties(bench_small_files PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(benchmarks bench_small_files)
endif()
