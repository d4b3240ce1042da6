// Runs Rhai programs with our interpreter and prints the median time of their
// runs. Run through bench/rhai_vs_python.sh, which runs the same programs in
// CPython and prints the ratios.
//
//   bench_rhai RUNS FILE.rhai [plugin]    prints "median_ms M result R"
//
// The program is compiled once; each run starts from a fresh scope in the same
// engine (standard configuration, no limits beyond the default nesting ones, or
// with "plugin" the limits the plugin host sets, so that the size checks run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rhai/engine.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "plugin")) {
        std::fprintf(stderr, "usage: bench_rhai RUNS FILE.rhai [plugin]\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    rhai::Engine engine;
    if (argc == 4) {
        // The plugin host's limits (plugins::plugin_limits), written out here so
        // that the benchmark needs the interpreter only.
        rhai::Limits limits;
        limits.max_operations = 500000;
        limits.max_string_size = 8388608;
        limits.max_array_size = 50000;
        limits.max_map_size = 50000;
        limits.sizes_per_container = true;
        limits.max_total_entries = 500000;
        limits.max_sleep_seconds = 1.0;
        limits.max_run_seconds = 5.0;
        limits.max_memory = std::size_t{256} * 1024 * 1024;
        engine.set_limits(limits);
    }
    const auto script = engine.compile(text.str());
    if (!script) {
        std::fprintf(stderr, "%s: %s\n", argv[2], script.error().to_string().c_str());
        return 1;
    }
    std::vector<double> times;
    std::string result;
    for (int i = 0; i < runs; ++i) {
        rhai::Scope scope;
        const auto start = std::chrono::steady_clock::now();
        const auto r = engine.run(*script, scope);
        const auto end = std::chrono::steady_clock::now();
        if (!r) {
            std::fprintf(stderr, "%s: %s\n", argv[2], r.error().to_string().c_str());
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        result = r->to_string();
    }
    std::sort(times.begin(), times.end());
    std::printf("median_ms %.3f result %s\n", times[times.size() / 2], result.c_str());
    return 0;
}
