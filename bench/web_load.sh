#!/usr/bin/env bash
# The web server under load: wrk (Debian's) with 256 connections for 30 seconds
# against two read-only routes on loopback, one behind Basic authentication
# (every request pays an Argon2 check) and one passing on a stream token (the
# server alone). Prints requests per second, the 99th-percentile latency, the
# failed requests and the server's peak memory. wrk waits up to 30 s for an
# answer: behind Basic authentication a request queues for its Argon2 check
# behind the other connections' (two checks run at a time, by design).
#   bench/web_load.sh [seconds] [connections]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
connections="${2:-256}"
build="$here/build/bench"
"$here/scripts/deps"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_TESTS=OFF -DFW_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target bench_web_server -j 3 >/dev/null

out="$(mktemp)"
"$build/bench/bench_web_server" >"$out" 2>/dev/null &
server=$!
trap 'kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do
  grep -q '^port=' "$out" && break
  sleep 0.1
done
line="$(grep '^port=' "$out")"
port="$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$line")"
token="$(sed -n 's/.*token=\([0-9a-f]*\).*/\1/p' <<<"$line")"
password="$(sed -n 's/.*password=\(.*\)$/\1/p' <<<"$line")"
auth="Basic $(printf 'admin:%s' "$password" | base64 -w0)"

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }
echo "cores: $(nproc), connections: $connections, seconds: $seconds"
echo "server memory before: $(rss_kib) KiB"

run() {
  local name="$1"; shift
  local result
  result="$(wrk -t4 -c"$connections" -d"${seconds}s" --timeout 30s --latency "$@")"
  local rps p99 errors non2xx
  rps="$(awk '/^Requests\/sec/ {print $2}' <<<"$result")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$result")"
  errors="$(awk '/Socket errors/ {print}' <<<"$result")"
  non2xx="$(awk '/Non-2xx/ {print $NF}' <<<"$result")"
  echo "$name: ${rps} requests/s, p99 ${p99}, failed: ${errors:-no socket errors}, non-2xx: ${non2xx:-0}," \
       "server memory after: $(rss_kib) KiB"
}

run "basic-auth /bench/status" -H "Authorization: $auth" "http://127.0.0.1:$port/bench/status"
run "stream token" "http://127.0.0.1:$port/api/torrents/$(printf 'a%.0s' $(seq 40))/files/0/stream?token=$token"
echo "server peak memory: $(awk '/^VmHWM/ {print $2}' "/proc/$server/status") KiB"
