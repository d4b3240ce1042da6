# Our engine's side of bench/transmission_utp.py (against transmission-daemon).
add_executable(bench_transmission_peer ${CMAKE_CURRENT_SOURCE_DIR}/bench_transmission_peer.cpp)
fw_target(bench_transmission_peer)
target_include_directories(bench_transmission_peer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(bench_transmission_peer PRIVATE swarmkeep)
set_target_properties(bench_transmission_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(benchmarks bench_transmission_peer)
