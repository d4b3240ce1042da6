#!/usr/bin/env python3
"""Time from adding a torrent to its first data byte on disk, for the headless
client and for aria2c as a leecher, each fed by an aria2c seeder found through
opentracker on loopback. Prints the core count and the median of several runs.

usage: bench/headless_first_byte.py path/to/ferrowisp-gui [runs]
"""
import hashlib
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time


def bdecode(data, i=0):
    c = data[i:i + 1]
    if c == b"i":
        j = data.index(b"e", i)
        return int(data[i + 1:j]), j + 1
    if c == b"l":
        i += 1
        out = []
        while data[i:i + 1] != b"e":
            v, i = bdecode(data, i)
            out.append(v)
        return out, i + 1
    if c == b"d":
        i += 1
        out = {}
        while data[i:i + 1] != b"e":
            k, i = bdecode(data, i)
            start = i
            v, i = bdecode(data, i)
            out[k] = (v, data[start:i])
        return out, i + 1
    j = data.index(b":", i)
    n = int(data[i:j])
    return data[j + 1:j + 1 + n], j + 1 + n


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_blocks(path, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if os.stat(path).st_blocks > 0:
                return True
        except FileNotFoundError:
            pass
        time.sleep(0.005)
    return False


def stop(proc):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_once(gui, root, torrent, tracker_url):
    seed_dir = os.path.join(root, "seed")
    seeder = subprocess.Popen(
        ["aria2c", "--no-conf", "--enable-dht=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
         "--bt-external-ip=127.0.0.1", f"--listen-port={free_port()}", "--seed-ratio=0", "--check-integrity=true",
         "--summary-interval=0", "-d", seed_dir, torrent],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(3)  # verified and announced
    results = {}
    try:
        for who in ("ferrowisp", "aria2c"):
            work = tempfile.mkdtemp(dir=root)
            target = os.path.join(work, "downloads", "data.bin")
            os.makedirs(os.path.dirname(target))
            if who == "ferrowisp":
                env = {"PATH": os.environ["PATH"], "HOME": work, "LOCALAPPDATA": os.path.join(work, "lad"),
                       "NO_COLOR": "1"}
                subprocess.run([gui, "--get", "theme"], env=env, stdout=subprocess.DEVNULL, check=False)
                db = sqlite3.connect(os.path.join(work, "lad", "Ferrowisp", "Ferrowisp.sqlite"))
                values = {"libtorrent.enable_dht": "false", "libtorrent.enable_lsd": "false",
                          "geoip.enabled": "false", "update_checks.enabled": "false", "network.strict": "true",
                          "libtorrent.proxy_type": "1", "libtorrent.proxy_host": '"127.0.0.1"',
                          "libtorrent.proxy_port": "9",
                          "default_save_path": '"' + os.path.dirname(target) + '"'}
                for key, value in values.items():
                    db.execute("insert into setting (key, value) values (?, ?) on conflict (key) do update set "
                               "value = excluded.value", (key, value))
                db.execute("update listen_interface set port = ?", (free_port(),))
                db.commit()
                db.close()
                start = time.monotonic()
                proc = subprocess.Popen([gui, "--headless", torrent], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            else:
                start = time.monotonic()
                proc = subprocess.Popen(
                    ["aria2c", "--no-conf", "--enable-dht=false", "--bt-enable-lpd=false", "--seed-time=0",
                     "--file-allocation=none",
                     f"--listen-port={free_port()}", "--summary-interval=0", "-d", os.path.dirname(target), torrent],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ok = wait_blocks(target, 60)
            results[who] = time.monotonic() - start if ok else float("nan")
            stop(proc)
    finally:
        stop(seeder)
    return results


def main():
    gui = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    root = tempfile.mkdtemp(prefix="fw-bench-")
    os.chmod(root, 0o755)
    seed = os.path.join(root, "seed")
    os.makedirs(seed)
    with open(os.path.join(seed, "data.bin"), "wb") as f:
        f.write(os.urandom(64 * 1024 * 1024))
    port = free_port()
    torrent = os.path.join(root, "data.torrent")
    subprocess.run(["mktorrent", "-l", "18", "-a", f"http://127.0.0.1:{port}/announce", "-o", torrent,
                    os.path.join(seed, "data.bin")], check=True, stdout=subprocess.DEVNULL)
    meta, _ = bdecode(open(torrent, "rb").read())
    info_hash = hashlib.sha1(meta[b"info"][1]).hexdigest()
    with open(os.path.join(root, "whitelist"), "w") as f:
        f.write(info_hash + "\n")
    with open(os.path.join(root, "ot.conf"), "w") as f:
        f.write(f"listen.tcp_udp 127.0.0.1:{port}\naccess.whitelist {root}/whitelist\n")
    for name in ("whitelist", "ot.conf"):
        os.chmod(os.path.join(root, name), 0o644)
    tracker = subprocess.Popen(["opentracker", "-f", os.path.join(root, "ot.conf")], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        samples = [run_once(gui, root, torrent, f"http://127.0.0.1:{port}/announce") for _ in range(runs)]
    finally:
        stop(tracker)
        shutil.rmtree(root, ignore_errors=True)
    print(f"cores: {os.cpu_count()}")
    for who in ("ferrowisp", "aria2c"):
        values = [s[who] for s in samples]
        print(f"{who}: first data byte after {statistics.median(values):.3f} s (median of {runs}: "
              + ", ".join(f"{v:.3f}" for v in values) + ")")


if __name__ == "__main__":
    main()
