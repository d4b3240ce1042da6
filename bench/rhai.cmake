# Our Rhai interpreter on the programs of bench/rhai/, run beside CPython by
# bench/rhai_vs_python.sh.
add_executable(bench_rhai ${CMAKE_CURRENT_SOURCE_DIR}/bench_rhai.cpp)
fw_target(bench_rhai)
target_link_libraries(bench_rhai PRIVATE rhai)
set_target_properties(bench_rhai PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(benchmarks bench_rhai)
