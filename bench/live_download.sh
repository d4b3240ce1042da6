#!/usr/bin/env bash
# A whole download by the engine against one by an aria2c leecher, both from the
# same local aria2c seeder found through a local opentracker, with wall time, CPU
# time and peak RSS of each and the ratios ours / theirs; then the speed between
# two of our own engines on loopback (one seeds, one downloads), as GiB/s.
#
#   bench/live_download.sh [SIZE_MIB] [RUNS] [FILES]
#
# SIZE_MIB defaults to 1024 (1 GiB), RUNS to 3 (medians are printed), FILES to 8.
# Every run's bytes are compared with the seeder's after its timed part. All data
# lives in a new temporary folder (under TMPDIR) that is removed afterwards, and
# every process started here is stopped by its id. aria2c seeds at about
# 500-600 MiB/s on loopback at most, which bounds both downloads from it; the
# own-engine figure shows our engine's own ceiling. Needs aria2c, opentracker,
# curl and GNU time. Build first:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_BENCH=ON -DFW_BUILD_TESTS=OFF
#   cmake --build build/bench --target bench_live_transfer
set -euo pipefail

size_mib=${1:-1024}
runs=${2:-3}
files=${3:-8}
root=$(cd "$(dirname "$0")/.." && pwd)
program=${BENCH_PROGRAM:-$root/build/bench/bench/bench_live_transfer}
cores=$(nproc)

for tool in aria2c opentracker curl /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d -t fw-live-download.XXXXXX)
# opentracker drops to its own user, which must read its configuration here.
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  rm -rf -- "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

listening() {
  (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null
}

wait_for() {  # SECONDS COMMAND...
  local bound=$1
  shift
  for _ in $(seq $((bound * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

tracker_port=$(free_port)
tracker=http://127.0.0.1:$tracker_port/announce

mkdir -p "$work/seed"
"$program" generate "$work/seed/data" "$size_mib" "$files"
hash=$("$program" torrent "$work/seed/data" "$work/data.torrent" "$tracker")
bytes=$(find "$work/seed/data" -type f -printf "%s\n" | awk "{ n += \$1 } END { print n }")

echo "$hash" > "$work/whitelist"
printf 'listen.tcp_udp 127.0.0.1:%s\naccess.whitelist %s\n' "$tracker_port" "$work/whitelist" > "$work/opentracker.conf"
chmod 644 "$work/whitelist" "$work/opentracker.conf"
opentracker -f "$work/opentracker.conf" > "$work/opentracker.log" 2>&1 &
pids+=($!)
wait_for 10 listening "$tracker_port" || { echo "opentracker did not start" >&2; cat "$work/opentracker.log" >&2; exit 1; }

seed_port=$(free_port)
aria2_common=(--no-conf --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false
  --bt-external-ip=127.0.0.1 --summary-interval=0 --console-log-level=warn --stop-with-process=$$)
aria2c "${aria2_common[@]}" --listen-port="$seed_port" --seed-ratio=0.0 --check-integrity=true \
  -d "$work/seed" "$work/data.torrent" > "$work/seeder.log" 2>&1 &
pids+=($!)

# The seeder announces once its own check is done; the tracker then counts one seed.
encoded=$(sed 's/../%&/g' <<< "$hash")
seeded() {
  curl -s "http://127.0.0.1:$tracker_port/scrape?info_hash=$encoded" | grep -q '8:completei[1-9]'
}
wait_for 300 seeded || { echo "the seeder never announced itself" >&2; cat "$work/seeder.log" >&2; exit 1; }

# GNU time's elapsed seconds, user + system seconds and peak RSS (KiB) of one run.
timed() {  # LOG COMMAND...
  local log=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" > "$log" 2>&1 || { cat "$log" >&2; return 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time"
}

ours=()
theirs=()
for run in $(seq "$runs"); do
  ours+=("$(timed "$work/ours.log" "$program" download "$work/data.torrent" "$work/ours")")
  cmp_out=$(diff -rq "$work/seed/data" "$work/ours/data" 2>&1) || { echo "our download differs: $cmp_out" >&2; exit 1; }
  rm -rf -- "$work/ours"

  theirs+=("$(timed "$work/theirs.log" aria2c "${aria2_common[@]}" --listen-port="$(free_port)" --seed-time=0 \
    --file-allocation=none -d "$work/theirs" "$work/data.torrent")")
  cmp_out=$(diff -rq "$work/seed/data" "$work/theirs/data" 2>&1) || { echo "aria2c's download differs: $cmp_out" >&2; exit 1; }
  rm -rf -- "$work/theirs"
done

column() {  # INDEX VALUES...
  local i=$1
  shift
  printf '%s\n' "$@" | awk -v i="$i" '{ print $i }' | median
}

echo "cores $cores"
echo "bytes $bytes"
echo "files $files"
echo "runs $runs"
for side in ours theirs; do
  declare -n values=$side
  wall=$(column 1 "${values[@]}")
  cpu=$(column 2 "${values[@]}")
  rss=$(column 3 "${values[@]}")
  echo "${side}_wall_seconds $wall"
  echo "${side}_cpu_seconds $cpu"
  echo "${side}_peak_rss_kib $rss"
  awk -v n="$bytes" -v s="$wall" -v side="$side" 'BEGIN { printf "%s_mibps %.1f\n", side, n / s / 1048576 }'
  eval "${side}_wall=$wall ${side}_cpu=$cpu ${side}_rss=$rss"
  unset -n values
done
awk -v a="$ours_wall" -v b="$theirs_wall" 'BEGIN { printf "ratio_wall_ours_over_aria2c %.3f\n", a / b }'
awk -v a="$ours_cpu" -v b="$theirs_cpu" 'BEGIN { printf "ratio_cpu_ours_over_aria2c %.3f\n", a / b }'
awk -v a="$ours_rss" -v b="$theirs_rss" 'BEGIN { printf "ratio_peak_rss_ours_over_aria2c %.3f\n", a / b }'

"$program" own "$work/data.torrent" "$work/seed" "$work/own" "$runs"
