#!/usr/bin/env bash
# Our torrent creator against mktorrent on the same generated files (v1, the same
# piece length, mktorrent with one thread per core), with the ratio ours / theirs
# and a check that both made the same info dictionary.
#
#   bench/torrent_create.sh [SIZE_MIB] [RUNS]
#
# SIZE_MIB defaults to 4096 (4 GiB), RUNS to 3 (medians are printed). The data is
# written to a new temporary folder (under TMPDIR) and removed afterwards; both
# sides read it warm from the page cache after one untimed pass. Build first:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_BENCH=ON -DFW_BUILD_TESTS=OFF
#   cmake --build build/bench --target bench_torrent_create
set -euo pipefail

size_mib=${1:-4096}
runs=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
program=${BENCH_PROGRAM:-$root/build/bench/bench/bench_torrent_create}
cores=$(nproc)

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
data=$work/data

"$program" generate "$data" "$size_mib" "$cores"
cat "$data"/* > /dev/null  # warm the page cache for both sides

ours=$("$program" create "$data" "$runs" "$work/ours.torrent")
echo "$ours"
ours_gbps=$(awk '$1 == "create_gbps" { print $2 }' <<<"$ours")
bytes=$(awk '$1 == "create_bytes" { print $2 }' <<<"$ours")
piece=$(awk '$1 == "create_piece_length" { print $2 }' <<<"$ours")
ours_hash=$(awk '$1 == "create_info_hash" { print $2 }' <<<"$ours")
exponent=$(awk -v p="$piece" 'BEGIN { e = 0; while (p > 1) { p /= 2; e++ } print e }')

times=()
for _ in $(seq "$runs"); do
  rm -f -- "$work/theirs.torrent"
  start=$(date +%s.%N)
  mktorrent -l "$exponent" -t "$cores" -o "$work/theirs.torrent" "$data" > /dev/null
  end=$(date +%s.%N)
  times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
done
theirs_seconds=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
theirs_gbps=$(awk -v n="$bytes" -v s="$theirs_seconds" 'BEGIN { printf "%.3f", n / s / 1e9 }')
theirs_hash=$("$program" info-hash "$work/theirs.torrent")

echo "cores $cores"
echo "mktorrent_threads $cores"
echo "mktorrent_seconds $theirs_seconds"
echo "mktorrent_gbps $theirs_gbps"
if [[ "$ours_hash" == "$theirs_hash" ]]; then echo "info_hashes_match yes"; else echo "info_hashes_match no ($theirs_hash)"; fi
awk -v a="$ours_gbps" -v b="$theirs_gbps" 'BEGIN { printf "ratio_ours_over_mktorrent %.3f\n", a / b }'
# A hybrid torrent (v1 and v2 hashes, read twice) of the same data, for scale;
# mktorrent makes no v2 torrents.
hybrid=$("$program" create "$data" "$runs" "$work/hybrid.torrent" hybrid)
echo "hybrid_gbps $(awk '$1 == "create_gbps" { print $2 }' <<<"$hybrid")"
