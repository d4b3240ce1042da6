#!/usr/bin/env python3
"""Our engine against transmission-daemon on loopback, over uTP only and over TCP
only, in both directions: our engine downloads the torrent from a seeding daemon,
and seeds it to a daemon that has only the .torrent. Runs are interleaved (the
transport that goes first alternates) and each uses a fresh daemon. Prints the
rate of each run's data phase (first payload byte to last, as our engine counts
it), then per direction the medians and the ratio uTP / TCP. Every copy is
compared with the generated data by its SHA-1 after its timed part. The data
phase is timed rather than the add, since the daemon unchokes us or asks for
data only at its next 10-second rechoke.

usage: bench/transmission_utp.py path/to/bench_transmission_peer [SIZE_MIB] [RUNS]

SIZE_MIB defaults to 1024 (one file, pieces of 1 MiB), RUNS to 3. Build the
engine side in Release for figures worth quoting:
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_BENCH=ON
  cmake --build build/bench --target bench_transmission_peer
All data lives in one temporary folder that is removed afterwards; every
process started here is stopped by its id. Needs transmission-daemon (driven
through its RPC).
"""
import hashlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from bencoding import bencode, file_sha1

PIECE_LENGTH = 1 << 20
NAME = "data.bin"




def free_port():
    """A loopback port free for TCP and UDP alike (the daemon binds both)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            port = udp.getsockname()[1]
            with socket.socket() as tcp:
                try:
                    tcp.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return port
    raise RuntimeError("no free port")


def generate(path, size):
    """Random bytes; returns the piece hashes and the whole file's SHA-1."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    pieces = []
    whole = hashlib.sha1()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            block = os.urandom(min(PIECE_LENGTH, left))
            f.write(block)
            pieces.append(hashlib.sha1(block).digest())
            whole.update(block)
            left -= len(block)
    return b"".join(pieces), whole.hexdigest()




class Daemon:
    """A transmission-daemon with its own configuration, RPC and peer ports."""

    def __init__(self, root, downloads, utp):
        self.root = root
        self.downloads = downloads
        self.peer_port = free_port()
        self.rpc_port = free_port()
        config = os.path.join(root, "config")
        os.makedirs(config, exist_ok=True)
        os.makedirs(downloads, exist_ok=True)
        settings = {
            "bind-address-ipv4": "127.0.0.1",
            "bind-address-ipv6": "::1",
            "dht-enabled": False,
            "lpd-enabled": False,
            "pex-enabled": False,
            "utp-enabled": utp,
            "port-forwarding-enabled": False,
            "encryption": 0,
            "ratio-limit-enabled": False,
            "idle-seeding-limit-enabled": False,
            "download-dir": downloads,
            "incomplete-dir-enabled": False,
            "peer-port": self.peer_port,
            "peer-port-random-on-start": False,
            "rpc-bind-address": "127.0.0.1",
            "rpc-port": self.rpc_port,
            "rpc-authentication-required": False,
            "rpc-whitelist-enabled": False,
            "rpc-host-whitelist-enabled": False,
            "start-added-torrents": True,
        }
        with open(os.path.join(config, "settings.json"), "w") as f:
            json.dump(settings, f)
        self.log = open(os.path.join(root, "daemon.log"), "wb")
        self.proc = subprocess.Popen(["transmission-daemon", "-f", "-et", "-g", config],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.session_id = ""
        self.wait(lambda: self.rpc("session-get") is not None, 30, "the daemon's RPC did not answer")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def rpc(self, method, arguments=None):
        body = json.dumps({"method": method, "arguments": arguments or {}}).encode()
        for _ in range(2):
            request = urllib.request.Request(f"http://127.0.0.1:{self.rpc_port}/transmission/rpc", data=body,
                                             headers={"X-Transmission-Session-Id": self.session_id})
            try:
                with urllib.request.urlopen(request, timeout=10) as answer:
                    return json.loads(answer.read())["arguments"]
            except urllib.error.HTTPError as e:
                if e.code != 409:
                    raise
                self.session_id = e.headers["X-Transmission-Session-Id"]
            except (urllib.error.URLError, ConnectionError):
                return None
        return None

    def add(self, torrent_file):
        answer = self.rpc("torrent-add", {"filename": torrent_file, "download-dir": self.downloads})
        if answer is None or not ("torrent-added" in answer or "torrent-duplicate" in answer):
            raise RuntimeError(f"the daemon did not add the torrent: {answer}")

    def torrent(self):
        answer = self.rpc("torrent-get", {"fields": ["percentDone", "status", "rateDownload", "haveValid",
                                                     "error", "errorString"]})
        return answer["torrents"][0] if answer and answer["torrents"] else None

    def wait(self, done, bound, what, step=0.05):
        end = time.monotonic() + bound
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the daemon ended ({what})")
            if done():
                return
            time.sleep(step)
        raise RuntimeError(what)


def status_is(daemon, *states):
    # 0 stopped, 1/2 checking, 3/4 download wait/downloading, 5/6 seed wait/seeding
    t = daemon.torrent()
    return t is not None and t["status"] in states


def complete(daemon):
    t = daemon.torrent()
    return t is not None and t["percentDone"] >= 1.0 and t["status"] in (5, 6)


class Ours:
    """Our engine's side, started by its id and stopped by it."""

    def __init__(self, program, mode, transport, torrent, folder, peer, log):
        self.log = open(log, "wb")
        self.proc = subprocess.Popen([program, mode, transport, torrent, folder, peer], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log)

    def expect(self, word):
        while True:
            raw = self.proc.stdout.readline()
            line = raw.decode(errors="replace").split()
            if line and line[0] in ("ready", "first_byte", "done"):
                break
            if not raw:
                raise RuntimeError(f"our engine ended before saying {word}")
            self.log.write(raw)  # a log line (FW_BENCH_LOG)
        if line[0] != word:
            raise RuntimeError(f"our engine said {line!r}, not {word}")
        return float(line[1]) if len(line) > 1 else None

    def stop(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        return self.proc.returncode


def run_download(work, program, transport, torrent, seed_folder, size, digest, run):
    """Our engine downloads from a daemon that seeds the data."""
    root = os.path.join(work, f"down-{transport}-{run}")
    daemon = Daemon(root, seed_folder, utp=True)
    ours = None
    try:
        daemon.add(torrent)
        daemon.wait(lambda: complete(daemon), 300, "the seeding daemon did not check its data")
        ours = Ours(program, "download", transport, torrent, os.path.join(root, "ours"),
                    f"127.0.0.1:{daemon.peer_port}", os.path.join(root, "ours.log"))
        first = ours.expect("first_byte")
        done = ours.expect("done")
        if ours.stop() != 0:
            raise RuntimeError("our downloader failed")
        ours = None
        if file_sha1(os.path.join(root, "ours", "data", NAME)) != digest:
            raise RuntimeError("our download differs from the data")
        return size / (done - first)
    finally:
        if ours:
            ours.stop()
        daemon.stop()
        shutil.rmtree(root, ignore_errors=True)


def run_seed(work, program, transport, torrent, seed_root, size, digest, run):
    """Our engine seeds to a daemon that has only the torrent."""
    root = os.path.join(work, f"up-{transport}-{run}")
    downloads = os.path.join(root, "downloads")
    daemon = Daemon(root, downloads, utp=True)
    ours = None
    try:
        daemon.add(torrent)
        daemon.wait(lambda: status_is(daemon, 3, 4), 60, "the leeching daemon did not start")
        shutil.rmtree(os.path.join(seed_root, "session"), ignore_errors=True)
        ours = Ours(program, "seed", transport, torrent, seed_root, f"127.0.0.1:{daemon.peer_port}",
                    os.path.join(root, "ours.log"))
        ours.expect("ready")
        first = ours.expect("first_byte")
        done = ours.expect("done")
        daemon.wait(lambda: complete(daemon), 300, "the daemon did not complete")
        if ours.stop() != 0:
            raise RuntimeError("our seeder failed")
        ours = None
        daemon.stop()
        if file_sha1(os.path.join(downloads, NAME)) != digest:
            raise RuntimeError("the daemon's download differs from the data")
        return size / (done - first)
    finally:
        if ours:
            ours.stop()
        daemon.stop()
        shutil.rmtree(root, ignore_errors=True)


def mib(rate):
    return rate / (1 << 20)


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    program = os.path.abspath(args[0])
    size = int(args[1] if len(args) > 1 else 1024) << 20
    runs = int(args[2]) if len(args) > 2 else 3
    if shutil.which("transmission-daemon") is None:
        print("transmission-daemon is not installed", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="fw-transmission-utp-")
    try:
        seed_root = os.path.join(work, "seed")
        seed_folder = os.path.join(seed_root, "data")
        pieces, digest = generate(os.path.join(seed_folder, NAME), size)
        torrent = os.path.join(work, "data.torrent")
        with open(torrent, "wb") as f:
            f.write(bencode({"info": {"length": size, "name": NAME, "piece length": PIECE_LENGTH,
                                      "pieces": pieces}}))
        rates = {(d, t): [] for d in ("download", "seed") for t in ("utp", "tcp")}
        for run in range(runs):
            order = ("utp", "tcp") if run % 2 == 0 else ("tcp", "utp")
            for direction in ("download", "seed"):
                for transport in order:
                    step = run_download if direction == "download" else run_seed
                    rate = step(work, program, transport, torrent, seed_folder if direction == "download"
                                else seed_root, size, digest, run)
                    rates[(direction, transport)].append(rate)
                    print(f"run {run + 1} {direction:8} {transport}: {mib(rate):8.1f} MiB/s", flush=True)
        print(f"cores {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}, {size >> 20} MiB, "
              f"pieces of {PIECE_LENGTH >> 20} MiB, medians of {runs}")
        for direction, what in (("download", "our engine downloads from transmission-daemon"),
                                ("seed", "our engine seeds to transmission-daemon")):
            utp = statistics.median(rates[(direction, "utp")])
            tcp = statistics.median(rates[(direction, "tcp")])
            print(f"{what}: uTP {mib(utp):.1f} MiB/s, TCP {mib(tcp):.1f} MiB/s, uTP/TCP {utp / tcp:.3f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
