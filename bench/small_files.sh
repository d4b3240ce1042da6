#!/usr/bin/env bash
# A torrent of many small files (10,000 files of 0-4 KiB, pieces of 64 KiB by
# default) downloaded on loopback from our own seeding engine by our engine, and
# from one qbittorrent-nox by another on the same torrent, in alternating runs.
# Prints the machine's core count and load, each run's rate and the medians:
# ours_from_add_mibps and qbittorrent_from_add_mibps from each leecher's add
# (its check and its files' creation included) to its last verified piece, their
# ratio, and ours_mibps over our data phase alone (first received byte to last
# verified piece).
#
#   bench/small_files.sh [FILES] [RUNS] [MAX_KIB] [PIECE_KIB]
#
# FILES defaults to 10000, RUNS to 3, MAX_KIB to 4, PIECE_KIB to 64. Every copy
# is compared byte for byte after its timed part; all data lives in a new
# temporary folder (under TMPDIR) that the program removes, and every
# qbittorrent-nox it starts is stopped by its id. Build first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_BENCH=ON
#   ninja -C build/release bench_small_files
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${BENCH_PROGRAM:-$root/build/release/bench/bench_small_files}
command -v qbittorrent-nox > /dev/null || { echo "qbittorrent-nox is not installed" >&2; exit 1; }
[ -x "$program" ] || { echo "$program is not built" >&2; exit 1; }

echo "load_before $(cut -d' ' -f1-3 /proc/loadavg)"
"$program" "${1:-10000}" "${2:-3}" "${3:-4}" "${4:-64}" ours,qbittorrent
echo "load_after $(cut -d' ' -f1-3 /proc/loadavg)"
