#!/usr/bin/env bash
# Writes the qBittorrent and Transmission fixtures of the import tests with the
# real programs: qbittorrent-nox downloads a torrent from an aria2c seeder on
# loopback (added and fed its peer through its Web API) and is stopped, and
# transmission-daemon checks and seeds a torrent over data already in place and
# is stopped. Their BT_backup and torrents/resume folders are copied here. The
# payload is the pattern the tests write again: byte i = (i * 31 + seed) % 251.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work=/srv/ferrowisp-fixture
rm -rf "$work"
mkdir -p "$work"/{seed,qbt-profile,qbt-downloads,tr-config,tr-downloads}
trap 'kill ${pids:-} 2>/dev/null || true; rm -rf "$work"' EXIT
pids=""

pattern() {  # file size seed
  python3 -c "import sys; n,s=int(sys.argv[2]),int(sys.argv[3]); open(sys.argv[1],'wb').write(bytes((i*31+s)%251 for i in range(n)))" "$@"
}
pattern "$work/seed/qbt-alpha.bin" 200000 3
pattern "$work/tr-downloads/tr-beta.bin" 150000 5
mktorrent -l 15 -a http://127.0.0.1:1/announce -o "$work/qbt-alpha.torrent" "$work/seed/qbt-alpha.bin" >/dev/null
mktorrent -l 15 -a http://127.0.0.1:1/announce -o "$work/tr-beta.torrent" "$work/tr-downloads/tr-beta.bin" >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- qBittorrent
seed_port=$(free_port)
aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
  --listen-port="$seed_port" --seed-ratio=0 --check-integrity=true --summary-interval=0 --quiet \
  -d "$work/seed" "$work/qbt-alpha.torrent" & pids="$pids $!"
web_port=$(free_port)
peer_port=$(free_port)
mkdir -p "$work/qbt-profile/qBittorrent/config"
cat >"$work/qbt-profile/qBittorrent/config/qBittorrent.conf" <<CONF
[LegalNotice]
Accepted=true

[BitTorrent]
Session\DHTEnabled=false
Session\LSDEnabled=false
Session\PeXEnabled=false
Session\Port=$peer_port
Session\DefaultSavePath=$work/qbt-downloads

[Preferences]
WebUI\Address=127.0.0.1
WebUI\Port=$web_port
WebUI\LocalHostAuth=false
WebUI\CSRFProtection=false
WebUI\HostHeaderValidation=false
Connection\UPnP=false
CONF
qbittorrent-nox --profile="$work/qbt-profile" >"$work/qbt.log" 2>&1 & qbt=$!; pids="$pids $qbt"
api="http://127.0.0.1:$web_port/api/v2"
for _ in $(seq 60); do curl -sf "$api/app/version" >/dev/null && break; sleep 0.5; done
curl -sf "$api/torrents/createCategory" -d category=Films >/dev/null
curl -sf "$api/torrents/add" -F "torrents=@$work/qbt-alpha.torrent" -F "savepath=$work/qbt-downloads" \
  -F category=Films >/dev/null
hash=$(python3 - "$work/qbt-alpha.torrent" <<'PY'
import hashlib, sys
data = open(sys.argv[1], 'rb').read()
start = data.index(b'4:info') + 6
print(hashlib.sha1(data[start:-1]).hexdigest())
PY
)
for _ in $(seq 120); do
  curl -sf "$api/torrents/addPeers" -d "hashes=$hash" -d "peers=127.0.0.1:$seed_port" >/dev/null || true
  progress=$(curl -sf "$api/torrents/info?hashes=$hash" | python3 -c 'import json,sys; t=json.load(sys.stdin); print(t[0]["progress"] if t else 0)')
  [ "$progress" = "1" ] && break
  sleep 1
done
[ "$progress" = "1" ] || { echo "qBittorrent did not finish the download" >&2; exit 1; }
cmp "$work/seed/qbt-alpha.bin" "$work/qbt-downloads/qbt-alpha.bin"
curl -sf -X POST "$api/app/shutdown" >/dev/null || true
wait "$qbt" || true
rm -rf "$here/qbittorrent"
mkdir -p "$here/qbittorrent"
cp -r "$work/qbt-profile/qBittorrent/data/BT_backup" "$here/qbittorrent/BT_backup"

# --- Transmission
rpc_port=$(free_port)
tr_peer=$(free_port)
cat >"$work/tr-config/settings.json" <<CONF
{
  "dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": false,
  "port-forwarding-enabled": false, "peer-port": $tr_peer,
  "rpc-enabled": true, "rpc-bind-address": "127.0.0.1", "rpc-port": $rpc_port,
  "rpc-authentication-required": false, "rpc-whitelist-enabled": false, "rpc-host-whitelist-enabled": false,
  "download-dir": "$work/tr-downloads"
}
CONF
transmission-daemon -f -g "$work/tr-config" >"$work/tr.log" 2>&1 & tr=$!; pids="$pids $tr"
for _ in $(seq 60); do transmission-remote "$rpc_port" -l >/dev/null 2>&1 && break; sleep 0.5; done
transmission-remote "$rpc_port" -a "$work/tr-beta.torrent" -w "$work/tr-downloads" >/dev/null
rpc="http://127.0.0.1:$rpc_port/transmission/rpc"
sid=$(curl -s -o /dev/null -D - "$rpc" | sed -n 's/^X-Transmission-Session-Id: *\([^[:space:]]*\).*/\1/p')
curl -sf -H "X-Transmission-Session-Id: $sid" "$rpc" \
  -d '{"method":"torrent-set","arguments":{"ids":[1],"labels":["Shows"]}}' >/dev/null
for _ in $(seq 60); do
  done_pct=$(transmission-remote "$rpc_port" -t 1 -i | sed -n 's/^ *Percent Done: *//p')
  [ "$done_pct" = "100%" ] && break
  sleep 0.5
done
[ "$done_pct" = "100%" ] || { echo "Transmission did not verify the data" >&2; exit 1; }
kill -TERM "$tr"
wait "$tr" || true
rm -rf "$here/transmission"
mkdir -p "$here/transmission"
cp -r "$work/tr-config/torrents" "$work/tr-config/resume" "$here/transmission/"
echo "fixtures written"
