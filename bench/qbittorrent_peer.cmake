# Our engine against qbittorrent-nox over TCP, uTP and encrypted TCP, both ways.
if(TARGET fw_testing_peers)
  add_executable(bench_qbittorrent_peer ${CMAKE_CURRENT_SOURCE_DIR}/bench_qbittorrent_peer.cpp)
  fw_target(bench_qbittorrent_peer)
  target_include_directories(bench_qbittorrent_peer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_qbittorrent_peer PRIVATE ferrowisp_bittorrent swarmkeep fw_testing_peers)
  set_target_properties(bench_qbittorrent_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(benchmarks bench_qbittorrent_peer)
endif()
