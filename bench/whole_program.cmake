# Whole-program benchmarks: plain programs (no Google Benchmark main) that a script
# under bench/ runs beside another tool on the same generated data.
foreach(_name initial_check live_transfer torrent_create)
  add_executable(bench_${_name} ${CMAKE_CURRENT_SOURCE_DIR}/bench_${_name}.cpp)
  fw_target(bench_${_name})
  target_include_directories(bench_${_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(bench_${_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(benchmarks bench_${_name})
endforeach()
target_link_libraries(bench_initial_check PRIVATE swarmkeep ferrowisp_bittorrent)
target_link_libraries(bench_torrent_create PRIVATE ferrowisp_bittorrent)
target_link_libraries(bench_live_transfer PRIVATE swarmkeep ferrowisp_bittorrent)
