#!/usr/bin/env python3
"""Start-up time of the headless client with many stored torrents: the time from
launch to its "running" line, on a profile that holds N small seeded torrents.

usage: bench/service_startup.py path/to/ferrowisp-gui [count] [runs]
"""
import json
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RUNNING = b"Press Ctrl-C to stop."


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launch(gui, env, args, limit=600):
    start = time.monotonic()
    proc = subprocess.Popen([gui, "--headless", *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = b""
    while RUNNING not in seen and time.monotonic() - start < limit:
        chunk = proc.stdout.readline()
        if not chunk:
            break
        seen += chunk
    elapsed = time.monotonic() - start
    # The client logs to its console: an undrained pipe would stall every thread
    # that logs once it is full.
    threading.Thread(target=drain, args=(proc.stdout,), daemon=True).start()
    return proc, elapsed


def drain(stream):
    while stream.read(65536):
        pass


def stop(proc):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def indexed_torrents(profile):
    """Torrents in the engine's session index (the database stays closed to us while
    the client runs: a reader there would make the client's writes fail as busy)."""
    try:
        with open(os.path.join(profile, "session", "session.json"), "rb") as f:
            return len(json.load(f).get("torrents", {}))
    except (OSError, ValueError):
        return 0


def stored_rows(profile):
    db = sqlite3.connect(os.path.join(profile, "Ferrowisp.sqlite"))
    try:
        return db.execute("select count(*) from torrent").fetchone()[0]
    finally:
        db.close()


def wait_until_indexed(profile, count, limit):
    start = time.monotonic()
    indexed = 0
    while time.monotonic() - start < limit:
        indexed = indexed_torrents(profile)
        if indexed >= count:
            break
        time.sleep(1)
    return indexed


def main():
    gui = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    root = tempfile.mkdtemp(prefix="fw-bench-")
    try:
        downloads = os.path.join(root, "downloads")
        torrents = os.path.join(root, "torrents")
        os.makedirs(downloads)
        os.makedirs(torrents)
        files = []
        for i in range(count):
            data = os.path.join(downloads, f"f{i:04}.bin")
            with open(data, "wb") as f:
                f.write(os.urandom(16384))
            out = os.path.join(torrents, f"f{i:04}.torrent")
            subprocess.run(["mktorrent", "-l", "15", "-a", "http://127.0.0.1:9/announce", "-o", out, data],
                           check=True, stdout=subprocess.DEVNULL)
            files.append(out)
        env = {"PATH": os.environ["PATH"], "HOME": root, "LOCALAPPDATA": os.path.join(root, "lad"), "NO_COLOR": "1"}
        subprocess.run([gui, "--get", "theme"], env=env, stdout=subprocess.DEVNULL, check=False)
        db = sqlite3.connect(os.path.join(root, "lad", "Ferrowisp", "Ferrowisp.sqlite"))
        values = {"libtorrent.enable_dht": "false", "libtorrent.enable_lsd": "false", "geoip.enabled": "false",
                  "update_checks.enabled": "false", "network.strict": "true", "libtorrent.proxy_type": "1",
                  "libtorrent.proxy_host": '"127.0.0.1"', "libtorrent.proxy_port": "9",
                  "libtorrent.active_limit": "0", "libtorrent.active_downloads": "0", "libtorrent.active_seeds": "0",
                  "default_save_path": '"' + downloads + '"'}
        for key, value in values.items():
            db.execute("insert into setting (key, value) values (?, ?) on conflict (key) do update set "
                       "value = excluded.value", (key, value))
        db.execute("update listen_interface set port = ?", (free_port(),))
        db.commit()
        db.close()
        # First run: add them all, wait until every one is stored, let the checks
        # finish, stop. A fixed wait would measure a start with fewer torrents.
        proc, _ = launch(gui, env, files)
        profile = os.path.join(root, "lad", "Ferrowisp")
        wait_until_indexed(profile, count, limit=1800)
        time.sleep(5)
        stop(proc)
        stored = min(indexed_torrents(profile), stored_rows(profile))
        if stored < count:
            print(f"only {stored} of {count} torrents were stored", file=sys.stderr)
        samples = []
        for _ in range(runs):
            proc, elapsed = launch(gui, env, [])
            samples.append(elapsed)
            stop(proc)
        print(f"cores: {os.cpu_count()}")
        print(f"stored torrents: {stored}")
        print(f"start-up with {count} stored torrents: {statistics.median(samples):.3f} s (median of {runs}: "
              + ", ".join(f"{v:.3f}" for v in samples) + ")")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
