#!/usr/bin/env bash
# The engine's initial check against sha1sum on the same generated files (one
# sha1sum process per core, each over one file), with the ratio ours / theirs.
#
#   bench/initial_check.sh [SIZE_MIB] [RUNS]
#
# SIZE_MIB defaults to 4096 (4 GiB), RUNS to 3 (medians are printed). The data is
# written to a new temporary folder (under TMPDIR) and removed afterwards. Both
# sides read the files warm from the page cache after one untimed pass, so the
# figures compare hashing and reading, not the disk. Build first:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_BENCH=ON -DFW_BUILD_TESTS=OFF
#   cmake --build build/bench --target bench_initial_check
set -euo pipefail

size_mib=${1:-4096}
runs=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
program=${BENCH_PROGRAM:-$root/build/bench/bench/bench_initial_check}
cores=$(nproc)

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
data=$work/data

"$program" generate "$data" "$size_mib" "$cores"
cat "$data"/* > /dev/null  # warm the page cache for both sides

ours=$("$program" check "$data" "$runs")
echo "$ours"
ours_gbps=$(awk '$1 == "engine_check_gbps" { print $2 }' <<<"$ours")
bytes=$(awk '$1 == "engine_check_bytes" { print $2 }' <<<"$ours")

times=()
for _ in $(seq "$runs"); do
  start=$(date +%s.%N)
  find "$data" -type f -print0 | xargs -0 -n 1 -P "$cores" sha1sum > /dev/null
  end=$(date +%s.%N)
  times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
done
theirs_seconds=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
theirs_gbps=$(awk -v n="$bytes" -v s="$theirs_seconds" 'BEGIN { printf "%.3f", n / s / 1e9 }')

echo "cores $cores"
echo "sha1sum_parallel_seconds $theirs_seconds"
echo "sha1sum_parallel_gbps $theirs_gbps"
awk -v a="$ours_gbps" -v b="$theirs_gbps" 'BEGIN { printf "ratio_ours_over_sha1sum %.3f\n", a / b }'
spread_gbps=$(awk '$1 == "per_piece_parallel_gbps" { print $2 }' <<<"$ours")
awk -v a="$spread_gbps" -v b="$theirs_gbps" 'BEGIN { printf "ratio_per_piece_parallel_over_sha1sum %.3f\n", a / b }'
