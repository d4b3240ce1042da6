#!/usr/bin/env bash
# Our Rhai interpreter against CPython (Debian's python3) on the same programs in
# bench/rhai/: recursive fibonacci of 25, a loop of 1,000,000 additions, building
# and sorting an array of 100,000 numbers, building and splitting a string, map
# updates, 100,000 events each handled by a function that builds a small object
# map and reads from it, a map-heavy event handler (7-field events, a record per
# torrent built from the event and the last record), records read out of a map,
# changed and written back, and a script function called as a method of a map
# that changes it through `this`. Then pushing onto arrays under the plugin host's limits, whose size
# checks must keep it linear: 50,000 pushes against 25,000 (a ratio near 2), with
# CPython's list appends beside it for reference. Prints each side's median time, whether both computed the same
# result, and the ratio ours / python (the goal is at most 1.0 for each).
#
#   bench/rhai_vs_python.sh [RUNS] [ROUNDS]
#
# RUNS (default 7) runs of a program make one round's median; ROUNDS (default 3)
# rounds alternate between the two sides. Both sides run on one core (the last,
# or BENCH_CPU; BENCH_CPU=none runs them where the scheduler puts them): on a
# busy machine the core a run lands on moves its time by up to twice. Both sides time only the runs of a
# program: compiling it, and Python's start-up, are outside the timing. The Python
# programs are written the way Python runs fastest, inside a function. Build first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_BENCH=ON -DFW_BUILD_TESTS=OFF
#   cmake --build build/release --target bench_rhai
set -euo pipefail

runs=${1:-7}
rounds=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
program=${BENCH_PROGRAM:-$root/build/release/bench/bench_rhai}
programs=$root/bench/rhai

pin=()
pinned=none
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
if [[ "$cpu" != none ]] && command -v taskset >/dev/null; then
  pin=(taskset -c "$cpu")
  pinned="core $cpu"
fi
echo "cores $(nproc) load $(cut -d' ' -f1 /proc/loadavg) pinned_to $pinned"
echo "python $(python3 --version 2>&1 | awk '{print $2}')"
# Runs one side: prints "median_ms M result R".
ours() { "${pin[@]}" "$program" "$runs" "$programs/$1.rhai"; }
theirs() {
  "${pin[@]}" python3 - "$runs" "$programs/$1.py" <<'PY'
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
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for name in fib loop sort strings maps events handler records method; do
  # Rounds alternate the two sides so that a change in the machine's load falls
  # on both; each side's figure is the median of its round medians.
  ours_all="" theirs_all="" same=yes
  for _ in $(seq "$rounds"); do
    a=$(ours "$name")
    b=$(theirs "$name")
    ours_all+=" $(awk '{print $2}' <<<"$a")"
    theirs_all+=" $(awk '{print $2}' <<<"$b")"
    if [[ "$(awk '{print $4}' <<<"$a")" != "$(awk '{print $4}' <<<"$b")" ]]; then same=no; fi
  done
  ours_ms=$(median <<<"${ours_all# }")
  theirs_ms=$(median <<<"${theirs_all# }")
  echo "$name rhai_ms $ours_ms python_ms $theirs_ms same_result $same"
  awk -v n="$name" -v a="$ours_ms" -v b="$theirs_ms" 'BEGIN { printf "ratio_%s_rhai_over_python %.3f\n", n, a / b }'
done

# Pushes under the plugin host's limits: the whole program and its half.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's/25000/12500/' "$programs/push.rhai" >"$work/half.rhai"
full_all="" half_all=""
for _ in $(seq "$rounds"); do
  full_all+=" $("${pin[@]}" "$program" "$runs" "$programs/push.rhai" plugin | awk '{print $2}')"
  half_all+=" $("${pin[@]}" "$program" "$runs" "$work/half.rhai" plugin | awk '{print $2}')"
done
full_ms=$(median <<<"${full_all# }")
half_ms=$(median <<<"${half_all# }")
python_ms=$(theirs push | awk '{print $2}')
echo "push rhai_ms $full_ms half_rhai_ms $half_ms python_ms $python_ms"
awk -v a="$full_ms" -v b="$half_ms" 'BEGIN { printf "push_linear_ratio_full_over_half %.3f\n", a / b }'
