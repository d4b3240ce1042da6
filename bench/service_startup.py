#!/usr/bin/env python3
"""Start-up time and idle cost of the headless client with many stored torrents: the
time from launch to its "running" line on a profile that holds COUNT small seeded
torrents, then, after the client has settled, its resident and anonymous memory, its
open descriptors and the CPU it uses while nothing happens.

usage: bench/service_startup.py path/to/ferrowisp-gui [count] [runs] [--settle S] [--idle S] [--queue] [--pieces N]

By default no queue limit is set, so every stored torrent runs (the heaviest case);
--queue keeps the client's default limits, under which most wait for their slot.
--pieces N gives each torrent N pieces of 16 KiB over a sparse file of zeros, as
large as the torrents of a real collection, at no cost in disk space: a seed that
waits for its first peer never reads its data.
"""
import argparse
import hashlib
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

from bencoding import bencode

RUNNING = b"Press Ctrl-C to stop."


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launch(gui, env, args, limit=600):
    start = time.monotonic()
    proc = subprocess.Popen([gui, "--headless", *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    # Line by line: the restore logs a few lines per torrent, and searching all
    # of the output so far after each line made this reader, not the client, the
    # bottleneck (the client blocks on a full pipe).
    while time.monotonic() - start < limit:
        line = proc.stdout.readline()
        if not line or RUNNING in line:
            break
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




ZERO_PIECE = 16384


def make_torrent(data_path, out_path, piece_length=32768, zero_pieces=0):
    """A single-file torrent of the file (what mktorrent would write, made in-process:
    spawning it ten thousand times takes longer than the measurement). With
    zero_pieces, the file is that many pieces of zeros, left sparse."""
    if zero_pieces:
        piece_length = ZERO_PIECE
        length = zero_pieces * piece_length
        pieces = hashlib.sha1(bytes(piece_length)).digest() * zero_pieces
    else:
        with open(data_path, "rb") as f:
            data = f.read()
        length = len(data)
        pieces = b"".join(hashlib.sha1(data[i:i + piece_length]).digest() for i in range(0, len(data), piece_length))
    info = {"name": os.path.basename(data_path), "length": length, "piece length": piece_length, "pieces": pieces}
    with open(out_path, "wb") as f:
        f.write(bencode({"announce": "http://127.0.0.1:9/announce", "info": info}))


def info_hash_of(torrent_path):
    with open(torrent_path, "rb") as f:
        data = f.read()
    start = data.index(b"4:infod") + len(b"4:info")
    # The info dictionary runs to the end of the file but for the outer "e".
    return hashlib.sha1(data[start:-1]).hexdigest()


def write_stored_torrents(profile, downloads, files, pieces=1, running=True):
    """What the client keeps after adding the torrents and checking their data: the
    session index, each torrent's metainfo and its bitfield of one verified piece,
    and the torrent rows of the database, each with the time it completed (the client
    notes that when a check or a download finishes; a row without it would make the
    first start report every seed as a download just finished). With running, also
    the list of running torrents that a clean exit stores, naming every one, so that
    the first start resumes them as each restart does. Adding ten thousand torrents
    through the client would take minutes before every measurement."""
    session = os.path.join(profile, "session")
    os.makedirs(session, exist_ok=True)
    torrents = {}
    rows = []
    now = int(time.time())
    for i, path in enumerate(files):
        info_hash = info_hash_of(path)
        shutil.copyfile(path, os.path.join(session, info_hash + ".torrent"))
        with open(os.path.join(session, info_hash + ".bitv"), "wb") as f:
            # Every piece verified; the bits past the last piece stay clear.
            f.write(b"\xff" * (pieces // 8) + (bytes([(0xff00 >> (pieces % 8)) & 0xff]) if pieces % 8 else b""))
        torrents[str(i)] = {"info_hash": info_hash, "trackers": ["http://127.0.0.1:9/announce"],
                            "output_folder": downloads, "only_files": None, "is_paused": False}
        rows.append((info_hash, i, now, now))
    with open(os.path.join(session, "session.json"), "w") as f:
        json.dump({"torrents": torrents}, f, separators=(",", ":"))
    db = sqlite3.connect(os.path.join(profile, "Ferrowisp.sqlite"))
    db.executemany("insert into torrent (info_hash, queue_position, added_on, completed_on) values (?, ?, ?, ?)", rows)
    if running:
        db.execute("insert or replace into persistent_object (key, value) values ('session.running', ?)",
                   (",".join(row[0] for row in rows),))
    db.commit()
    db.close()


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kib(fields, key):
    return int(fields.get(key, "0 kB").split()[0])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        after_name = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (int(after_name[11]) + int(after_name[12])) / os.sysconf("SC_CLK_TCK")


def thread_run_ns(pid):
    """Nanoseconds each thread has run (the scheduler's own clock, where /proc/PID/stat
    counts 10 ms ticks: at an idle client's few milliseconds a second, the ticks of a
    10 s window are a handful, and the figure moves by 0.1 % with each)."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                times[tid] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended in between
    return times


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def idle_figures(proc, settle, idle):
    """Memory, descriptors and the CPU share of one core over `idle` seconds, after
    `settle` seconds in which the restore's background work may end."""
    time.sleep(settle)
    if proc.poll() is not None:
        return None
    before = cpu_seconds(proc.pid)
    threads_before = thread_run_ns(proc.pid)
    start = time.monotonic()
    time.sleep(idle)
    if proc.poll() is not None:
        return None
    used = cpu_seconds(proc.pid) - before
    threads_after = thread_run_ns(proc.pid)
    elapsed = time.monotonic() - start
    cores = used / elapsed
    # A thread that started in the window counts from zero; one that ended in it is
    # lost, so this is a floor (an idle client starts and ends none).
    run_ns = sum(ns - threads_before.get(tid, 0) for tid, ns in threads_after.items())
    status = proc_status(proc.pid)
    return {"rss": kib(status, "VmRSS"), "anon": kib(status, "RssAnon"), "fds": open_descriptors(proc.pid),
            "cpu": cores, "run": run_ns / 1e9 / elapsed}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("gui")
    parser.add_argument("count", type=int, nargs="?", default=1000)
    parser.add_argument("runs", type=int, nargs="?", default=3)
    parser.add_argument("--settle", type=float, default=10.0, help="seconds after the running line before measuring")
    parser.add_argument("--idle", type=float, default=10.0, help="seconds over which idle CPU is measured")
    parser.add_argument("--pieces", type=int, default=0,
                        help="pieces of 16 KiB per torrent over sparse zeros (default: one piece of random data)")
    parser.add_argument("--queue", action="store_true",
                        help="keep the client's default queue limits (by default every torrent may run at once)")
    parser.add_argument("--add-through-client", action="store_true",
                        help="store the torrents by adding them on the client's command line first")
    args = parser.parse_args()
    gui = os.path.abspath(args.gui)
    count = args.count
    runs = args.runs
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
                if args.pieces:
                    f.truncate(args.pieces * ZERO_PIECE)
                else:
                    f.write(os.urandom(16384))
            out = os.path.join(torrents, f"f{i:04}.torrent")
            make_torrent(data, out, zero_pieces=args.pieces)
            files.append(out)
        env = {"PATH": os.environ["PATH"], "HOME": root, "LOCALAPPDATA": os.path.join(root, "lad"), "NO_COLOR": "1"}
        subprocess.run([gui, "--get", "theme"], env=env, stdout=subprocess.DEVNULL, check=False)
        db = sqlite3.connect(os.path.join(root, "lad", "Ferrowisp", "Ferrowisp.sqlite"))
        values = {"libtorrent.enable_dht": "false", "libtorrent.enable_lsd": "false", "geoip.enabled": "false",
                  "update_checks.enabled": "false", "network.strict": "true", "libtorrent.proxy_type": "1",
                  "libtorrent.proxy_host": '"127.0.0.1"', "libtorrent.proxy_port": "9",
                  "default_save_path": '"' + downloads + '"'}
        if not args.queue:
            values.update({"libtorrent.active_limit": "0", "libtorrent.active_downloads": "0",
                           "libtorrent.active_seeds": "0"})
        for key, value in values.items():
            db.execute("insert into setting (key, value) values (?, ?) on conflict (key) do update set "
                       "value = excluded.value", (key, value))
        db.execute("update listen_interface set port = ?", (free_port(),))
        db.commit()
        db.close()
        profile = os.path.join(root, "lad", "Ferrowisp")
        if args.add_through_client:
            # First run: add them all, wait until every one is stored, let the checks
            # finish, stop. A fixed wait would measure a start with fewer torrents.
            proc, _ = launch(gui, env, files)
            wait_until_indexed(profile, count, limit=1800)
            time.sleep(5)
            stop(proc)
        else:
            # Under the queue limits a clean exit leaves most torrents to the queue,
            # not running: that list is left to the client's own first run.
            write_stored_torrents(profile, downloads, files, max(args.pieces, 1), running=not args.queue)
        stored = min(indexed_torrents(profile), stored_rows(profile))
        if stored < count:
            print(f"only {stored} of {count} torrents were stored", file=sys.stderr)
        samples = []
        figures = []
        started = 0
        loads = []
        for _ in range(runs):
            load_before = os.getloadavg()[0]
            proc, elapsed = launch(gui, env, [])
            idle = idle_figures(proc, args.settle, args.idle) if proc.poll() is None else None
            loads.append((load_before, os.getloadavg()[0]))
            if idle is not None:
                started += 1
                samples.append(elapsed)
                figures.append(idle)
            else:
                print(f"a start ended early with exit status {proc.wait()}", file=sys.stderr)
            stop(proc)
        print(f"cores: {os.cpu_count()}")
        print(f"stored torrents: {stored}" + (" (default queue limits)" if args.queue else " (no queue limits)")
              + (f", {args.pieces} pieces each" if args.pieces else ""))
        print(f"starts that ran: {started} of {runs}")
        # The machine may be shared: its 1-minute load at each launch and at the
        # end of that start's idle window tells which figures to trust.
        print("load by start: " + ", ".join(f"{a:.1f}-{b:.1f}" for a, b in loads))
        if not samples:
            sys.exit(1)

        def median(key):
            return statistics.median(f[key] for f in figures)

        print(f"start-up with {count} stored torrents: {statistics.median(samples):.3f} s (median of {len(samples)}: "
              + ", ".join(f"{v:.3f}" for v in samples) + ")")
        # The first start reads what this script stored; every later one restarts
        # from what the client itself kept, which must not be slower.
        if len(samples) > 1:
            print(f"first start: {samples[0]:.3f} s, restart: {statistics.median(samples[1:]):.3f} s "
                  f"(median of {len(samples) - 1})")
        print(f"memory: RSS {median('rss') / 1024:.1f} MiB, anonymous {median('anon') / 1024:.1f} MiB "
              f"({median('anon') / max(stored, 1):.1f} KiB per torrent)")
        print(f"open descriptors: {median('fds'):.0f}")
        if len(figures) > 1:
            print(f"descriptors by start: {figures[0]['fds']} (first), "
                  + ", ".join(str(f["fds"]) for f in figures[1:]) + " (restarts)")
        print(f"idle CPU: {median('cpu') * 100:.2f} % of one core (over {args.idle:.0f} s, "
              f"{args.settle:.0f} s after the running line)")
        print(f"idle CPU by the threads' run time: {median('run') * 100:.3f} % of one core (by start: "
              + ", ".join(f"{f['run'] * 100:.3f}" for f in figures) + ")")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
