#!/usr/bin/env bash
# Our Rhai interpreter against CPython (Debian's python3) on the same programs in
# bench/rhai/: recursive fibonacci of 25, a loop of 1,000,000 additions, building
# and sorting an array of 100,000 numbers, building and splitting a string, and
# map updates. Prints each side's median time, whether both computed the same
# result, and the ratio ours / python (the goal is at most 1.0 for each).
#
#   bench/rhai_vs_python.sh [RUNS]
#
# RUNS defaults to 7 (medians are printed). Both sides time only the runs of a
# program: compiling it, and Python's start-up, are outside the timing. The Python
# programs are written the way Python runs fastest, inside a function. Build first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_BENCH=ON -DFW_BUILD_TESTS=OFF
#   cmake --build build/release --target bench_rhai
set -euo pipefail

runs=${1:-7}
root=$(cd "$(dirname "$0")/.." && pwd)
program=${BENCH_PROGRAM:-$root/build/release/bench/bench_rhai}
programs=$root/bench/rhai

echo "cores $(nproc)"
echo "python $(python3 --version 2>&1 | awk '{print $2}')"
for name in fib loop sort strings maps; do
  ours=$("$program" "$runs" "$programs/$name.rhai")
  theirs=$(python3 - "$runs" "$programs/$name.py" <<'PY'
import statistics, sys, time
runs, path = int(sys.argv[1]), sys.argv[2]
namespace = {}
exec(compile(open(path).read(), path, "exec"), namespace)
times, result = [], None
for _ in range(runs):
    start = time.perf_counter()
    result = namespace["main"]()
    times.append((time.perf_counter() - start) * 1000)
print("median_ms %.3f result %s" % (statistics.median(times), result))
PY
)
  ours_ms=$(awk '{print $2}' <<<"$ours")
  theirs_ms=$(awk '{print $2}' <<<"$theirs")
  same=no
  if [[ "$(awk '{print $4}' <<<"$ours")" == "$(awk '{print $4}' <<<"$theirs")" ]]; then same=yes; fi
  echo "$name rhai_ms $ours_ms python_ms $theirs_ms same_result $same"
  awk -v n="$name" -v a="$ours_ms" -v b="$theirs_ms" 'BEGIN { printf "ratio_%s_rhai_over_python %.3f\n", n, a / b }'
done
