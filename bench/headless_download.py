#!/usr/bin/env python3
"""Whole downloads by the real headless program against aria2c as a leecher, on
loopback, each from fresh seeders found through opentracker, interleaved: from
one aria2c seeder, from four aria2c seeders, and from our own headless program
as the seeder. Each run downloads twice by ours and twice by aria2c, in mirrored
order (ours, aria2c, aria2c, ours, and the other way round in the next run).
Prints, per case, the medians of wall time from add to complete, CPU time (user
+ system) and peak RSS of each leecher over all downloads, and the ratios ours /
aria2c's, of the medians and of each run (the mean of its two downloads of ours
over the mean of aria2c's two: aria2c's own CPU swings from run to run on a
shared machine, so each run's ratio compares downloads made right after each
other, and a load that rises or falls during the run weighs the same on both);
for our own pair the data rate. Each download starts once the tracker lists all of its
fresh seeders (they announce when their check is done).
From one aria2c seeder, qbittorrent-nox also leeches, once over TCP only and
once with its defaults (TCP and uTP): its add to complete runs from its start
with the .torrent on its command line, as ours does, to the first answer of its
Web API (polled every 10 ms) that shows the torrent complete.
Every download is compared byte for byte with the seed after its timed part.

Add to complete is what a user sees. For our program it is printed next to
add to 100 % written (the moment the bytes it has handed to the kernel reach
the download's size), per run, with the lag between the two: the completion
should be reported as soon as the last piece is written and verified. The data
phase is also given for every leecher: from the moment the bytes it has written
pass 1 % of the download to the moment they reach all of it (the kernel's count
of written bytes, /proc/PID/io, sampled every few milliseconds).

usage: bench/headless_download.py path/to/ferrowisp-gui [SIZE_MIB] [RUNS] [--only CASE ...]

SIZE_MIB defaults to 1024 (one file, pieces of 1 MiB), RUNS to 3. --only runs just
the named cases ("one" for one aria2c seeder, "four", "ours"), e.g. `--only one`
for quick rounds on the one-seeder case; --help prints this text. Build the
program in Release for figures worth quoting. All data lives in one temporary
folder that is removed afterwards; every process started here is stopped by its
id. Needs aria2c, mktorrent and opentracker (and qbittorrent-nox, whose runs are
left out when it is missing). CPU time and peak RSS are the
kernel's figures for the whole process, from start to exit (our program is
stopped with SIGINT as soon as it reports the download complete). CPU time is
also split into user and system time, with every run's total: most of the system
time is the kernel's work of taking in the written bytes, the same for every
leecher, and on a shared virtual machine it swings from run to run (the page
cache's fresh pages cost far more at some moments than at others), so the user
ratio shows what the client itself spends more steadily. The spread of each
leecher's downloads ((largest - smallest) / median, of the total, user and system
time) tells whether ours swings more than aria2c's on the same machine.
"""
import argparse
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
import json
import time
import urllib.error
import urllib.parse
import urllib.request

from bencoding import file_sha1

PIECE_LENGTH_EXPONENT = 20  # 1 MiB pieces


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




class Child:
    """A program started without a shell; its resource use is read when it ends."""

    def __init__(self, argv, env=None, log=None):
        self.out = open(log, "wb") if log else subprocess.DEVNULL
        self.proc = subprocess.Popen(argv, env=env, stdout=self.out, stderr=subprocess.STDOUT)
        self.usage = None

    def wait(self, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid != 0:
                self.usage = usage
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                return True
            time.sleep(0.01)
        return False

    def stop(self):
        if self.usage is None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            if not self.wait(30):
                self.proc.kill()
                self.wait(10)
        if self.out is not subprocess.DEVNULL:
            self.out.close()


def aria2c_argv(directory, torrent, seed):
    argv = ["aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
            "--enable-peer-exchange=false", "--bt-external-ip=127.0.0.1", f"--listen-port={free_port()}",
            "--summary-interval=0", "--file-allocation=none", f"--stop-with-process={os.getpid()}",
            "-d", directory]
    if seed:
        argv += ["--seed-ratio=0", "--check-integrity=true"]
    else:
        argv += ["--seed-time=0"]
    return argv + [torrent]


def ferrowisp_profile(gui, work, save_folder):
    """A fresh profile for the headless program: no DHT, LSD or proxies, its own port."""
    env = {"PATH": os.environ["PATH"], "HOME": work, "LOCALAPPDATA": os.path.join(work, "lad"), "NO_COLOR": "1"}
    subprocess.run([gui, "--get", "theme"], env=env, stdout=subprocess.DEVNULL, check=False)
    db = sqlite3.connect(os.path.join(work, "lad", "Ferrowisp", "Ferrowisp.sqlite"))
    values = {"libtorrent.enable_dht": "false", "libtorrent.enable_lsd": "false", "geoip.enabled": "false",
              "update_checks.enabled": "false", "default_save_path": '"' + save_folder + '"'}
    for key, value in values.items():
        db.execute("insert into setting (key, value) values (?, ?) on conflict (key) do update set "
                   "value = excluded.value", (key, value))
    db.execute("update listen_interface set port = ?", (free_port(),))
    db.commit()
    db.close()
    return env


def qbittorrent_argv(work, downloads, torrent, protocol):
    """qbittorrent-nox with a profile of its own, adding the torrent as it starts; returns argv and Web API port."""
    web_port = free_port()
    conf_dir = os.path.join(work, "qbt", "qBittorrent", "config")
    os.makedirs(conf_dir)
    # Bound to lo; without MultiConnectionsPerIp it bans 127.0.0.1 at a second connection from it.
    with open(os.path.join(conf_dir, "qBittorrent.conf"), "w") as f:
        f.write("[LegalNotice]\nAccepted=true\n\n[BitTorrent]\n"
                f"Session\\Port={free_port()}\nSession\\Interface=lo\nSession\\InterfaceName=lo\n"
                f"Session\\InterfaceAddress=127.0.0.1\nSession\\BTProtocol={protocol}\n"
                "Session\\MultiConnectionsPerIp=true\nSession\\DHTEnabled=false\nSession\\LSDEnabled=false\n"
                "Session\\PeXEnabled=false\nSession\\QueueingSystemEnabled=false\n"
                f"Session\\DefaultSavePath={downloads}\n\n[Network]\nPortForwardingEnabled=false\n\n"
                "[Preferences]\nConnection\\UPnP=false\nConnection\\ResolvePeerCountries=false\n"
                f"WebUI\\Enabled=true\nWebUI\\Address=127.0.0.1\nWebUI\\Port={web_port}\n"
                "WebUI\\LocalHostAuth=false\nWebUI\\CSRFProtection=false\nWebUI\\HostHeaderValidation=false\n")
    argv = ["qbittorrent-nox", "--profile=" + os.path.join(work, "qbt"), "--save-path=" + downloads,
            "--skip-dialog=true", torrent]
    return argv, web_port


def qbittorrent_complete(web_port):
    """Whether qbittorrent-nox's Web API shows its one torrent complete (False while it is not up)."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{web_port}/api/v2/torrents/info", timeout=5) as r:
            rows = json.loads(r.read())
    except (urllib.error.URLError, ConnectionError, ValueError, OSError):
        return False
    return len(rows) == 1 and rows[0].get("progress") == 1


def written_bytes(pid):
    """The bytes the process has handed to write calls so far, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class DataPhase:
    """When a leecher's written bytes pass 1 % of the download and when they reach all of it."""

    def __init__(self, pid, size):
        self.pid = pid
        self.size = size
        self.base = None
        self.start = None  # (instant, bytes written by then)
        self.end = None

    def sample(self):
        written = written_bytes(self.pid)
        if written is None:
            return
        if self.base is None:
            self.base = written
        done = written - self.base
        now = time.monotonic()
        if self.start is None and done >= self.size // 100:
            self.start = (now, done)
        if self.end is None and done >= self.size:
            self.end = now

    def gib_per_s(self):
        if self.start is None or self.end is None or self.end <= self.start[0]:
            return None
        return (self.size - self.start[1]) / (self.end - self.start[0]) / (1 << 30)


def wait_for_text(child, path, text, limit, phase):
    """Whether the program wrote text to its log within limit (False once it ended)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and child.proc.poll() is None:
        phase.sample()
        try:
            with open(path, "rb") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.005)
    return False


def wait_for_exit(child, limit, phase):
    """Whether the program ended within limit, sampling its writes meanwhile."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        phase.sample()
        if child.wait(0.001):
            return True
    return False


def leech(who, gui, root, torrent, name, expected, size):
    work = tempfile.mkdtemp(dir=root)
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads)
    log = os.path.join(work, "log")
    if who == "ferrowisp":
        env = ferrowisp_profile(gui, work, downloads)
        start = time.monotonic()
        child = Child([gui, "--headless", torrent], env=env, log=log)
        phase = DataPhase(child.proc.pid, size)
        ok = wait_for_text(child, log, ("Download complete: " + name + "\n").encode(), 600, phase)
        wall = time.monotonic() - start
        written = phase.end - start if phase.end is not None else None
        child.stop()
    elif who.startswith("qbittorrent"):
        argv, web_port = qbittorrent_argv(work, downloads, torrent, "TCP" if who == "qbittorrent-tcp" else "Both")
        env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "xdg-config"),
                   XDG_DATA_HOME=os.path.join(work, "xdg-data"), XDG_CACHE_HOME=os.path.join(work, "xdg-cache"))
        start = time.monotonic()
        child = Child(argv, env=env, log=log)
        phase = DataPhase(child.proc.pid, size)
        deadline = start + 600
        ok = False
        while time.monotonic() < deadline and child.proc.poll() is None:
            phase.sample()
            if qbittorrent_complete(web_port):
                ok = True
                break
            time.sleep(0.01)
        wall = time.monotonic() - start
        written = phase.end - start if phase.end is not None else None
        child.stop()
    else:
        start = time.monotonic()
        child = Child(aria2c_argv(downloads, torrent, seed=False), log=log)
        phase = DataPhase(child.proc.pid, size)
        ok = wait_for_exit(child, 600, phase) and child.proc.returncode == 0
        wall = time.monotonic() - start
        written = None
        child.stop()
    same = ok and file_sha1(os.path.join(downloads, name)) == expected
    usage = child.usage
    shutil.rmtree(work, ignore_errors=True)
    if not same:
        return None
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "user": usage.ru_utime, "sys": usage.ru_stime,
            "rss_mib": usage.ru_maxrss / 1024,
            "data_gib_s": phase.gib_per_s(), "written": written}


def seeders_announced(tracker_port, info_hash):
    """How many complete peers the tracker lists for the torrent (None while it does not answer)."""
    url = (f"http://127.0.0.1:{tracker_port}/scrape?info_hash="
           + urllib.parse.quote_from_bytes(info_hash, safe=""))
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            answer, _ = bdecode(r.read())
    except (urllib.error.URLError, ConnectionError, ValueError, OSError):
        return None
    files = answer.get(b"files", ({}, b""))[0]
    entry = files.get(info_hash)
    if entry is None:
        return 0
    return entry[0].get(b"complete", (0, b""))[0]


def start_seeders(kind, count, gui, root, seed_dir, torrent, name, tracker_port, info_hash):
    """Starts the seeders and waits until the tracker lists every one of them (they
    announce once their check is done), so that a leecher's first announce finds
    them on a loaded machine too; a fixed pause could end before a slow check."""
    before = seeders_announced(tracker_port, info_hash) or 0
    seeders = []
    for i in range(count):
        if kind == "aria2c":
            seeders.append(Child(aria2c_argv(seed_dir, torrent, seed=True)))
        else:
            work = tempfile.mkdtemp(dir=root)
            env = ferrowisp_profile(gui, work, seed_dir)
            seeders.append(Child([gui, "--headless", torrent], env=env, log=os.path.join(work, "log")))
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        listed = seeders_announced(tracker_port, info_hash)
        if listed is not None and listed >= before + count:
            break
        time.sleep(0.1)
    else:
        print(f"the tracker did not list {count} new {kind} seeders within 120 s", file=sys.stderr)
    return seeders


# The cases by the name --only knows them by: label, seeder kind, seeders, leechers.
CASE_NAMES = {
    "one": ("one aria2c seeder", "aria2c", 1, ("ferrowisp", "aria2c", "qbittorrent-tcp", "qbittorrent-default")),
    "four": ("four aria2c seeders", "aria2c", 4, ("ferrowisp", "aria2c")),
    "ours": ("our seeder", "ferrowisp", 1, ("ferrowisp",)),
}


def median(samples, key):
    return statistics.median(s[key] for s in samples)


def spread(samples, key):
    """How far the figures of all downloads lie apart: (largest - smallest) / median, in percent."""
    values = [s[key] for s in samples]
    return 100 * (max(values) - min(values)) / statistics.median(values)


def cpu_text(samples):
    """The median CPU time with its user and system parts, every download's figure
    and their spread, as text."""
    runs = ", ".join(f"{s['cpu']:.2f}" for s in samples)
    return (f"cpu {median(samples, 'cpu'):.2f} s (user {median(samples, 'user'):.2f}, "
            f"system {median(samples, 'sys'):.2f}; per run {runs}; spread {spread(samples, 'cpu'):.0f} %, "
            f"user {spread(samples, 'user'):.0f} %, system {spread(samples, 'sys'):.0f} %)")


def data_rate(samples):
    """The median data-phase rate, as text."""
    rates = [s["data_gib_s"] for s in samples if s["data_gib_s"] is not None]
    return f"{statistics.median(rates):.2f} GiB/s" if rates else "not seen"


def run_order(leechers, run):
    """The downloads of one run, in order. Ours and aria2c's go first, twice each
    in mirrored order (ours, aria2c, aria2c, ours; the other way round in the next
    run), so that a load that rises or falls during the run weighs the same on both;
    the others follow once each, in alternating order."""
    paired = ("ferrowisp", "aria2c")
    others = tuple(w for w in leechers if w not in paired)
    if all(w in leechers for w in paired):
        first = paired if run % 2 == 0 else tuple(reversed(paired))
        head = first + tuple(reversed(first))
    else:
        head = tuple(w for w in leechers if w in paired)
    return head + (others if run % 2 == 0 else tuple(reversed(others)))


def per_run_ratios(ours, theirs):
    """CPU ours / aria2c's of each run, from the means of its mirrored downloads
    (ours, aria2c, aria2c, ours), with the user part, as text."""
    def means(samples):
        by_run = {}
        for s in samples:
            by_run.setdefault(s["run"], []).append(s)
        return {r: (statistics.fmean(s["cpu"] for s in v), statistics.fmean(s["user"] for s in v))
                for r, v in by_run.items()}
    mine, theirs_by_run = means(ours), means(theirs)
    pairs = [(mine[r], theirs_by_run[r]) for r in sorted(mine) if r in theirs_by_run]
    return ", ".join(f"{a[0] / b[0]:.2f} (user {a[1] / b[1]:.2f})" for a, b in pairs) or "none"


def main():
    # A stop by SIGTERM still stops every program started here and removes the data.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage=argparse.SUPPRESS)
    parser.add_argument("gui")
    parser.add_argument("size_mib", nargs="?", type=int, default=1024)
    parser.add_argument("runs", nargs="?", type=int, default=3)
    parser.add_argument("--only", nargs="+", choices=CASE_NAMES, default=list(CASE_NAMES))
    args = parser.parse_args()
    gui = os.path.abspath(args.gui)
    size_mib = args.size_mib
    runs = args.runs
    for tool in ("aria2c", "mktorrent", "opentracker"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    root = tempfile.mkdtemp(prefix="fw-bench-")
    os.chmod(root, 0o755)
    processes = []
    try:
        seed_dir = os.path.join(root, "seed")
        os.makedirs(seed_dir)
        name = "data.bin"
        with open(os.path.join(seed_dir, name), "wb") as f:
            for _ in range(size_mib):
                f.write(os.urandom(1 << 20))
        expected = file_sha1(os.path.join(seed_dir, name))
        port = free_port()
        torrent = os.path.join(root, "data.torrent")
        subprocess.run(["mktorrent", "-l", str(PIECE_LENGTH_EXPONENT), "-a", f"http://127.0.0.1:{port}/announce",
                        "-o", torrent, os.path.join(seed_dir, name)], check=True, stdout=subprocess.DEVNULL)
        meta, _ = bdecode(open(torrent, "rb").read())
        info_hash = hashlib.sha1(meta[b"info"][1]).digest()
        with open(os.path.join(root, "whitelist"), "w") as f:
            f.write(info_hash.hex() + "\n")
        with open(os.path.join(root, "ot.conf"), "w") as f:
            f.write(f"listen.tcp_udp 127.0.0.1:{port}\naccess.whitelist {root}/whitelist\n")
        for file in ("whitelist", "ot.conf"):
            os.chmod(os.path.join(root, file), 0o644)
        tracker = Child(["opentracker", "-f", os.path.join(root, "ot.conf")])
        processes.append(tracker)
        time.sleep(1)

        cases = [case for name, case in CASE_NAMES.items() if name in args.only]
        if shutil.which("qbittorrent-nox") is None:
            print("qbittorrent-nox is not installed: its runs are left out", file=sys.stderr)
            cases = [(label, kind, count, tuple(w for w in leechers if not w.startswith("qbittorrent")))
                     for label, kind, count, leechers in cases]
        results = {case[0]: {who: [] for who in case[3]} for case in cases}
        for run in range(runs):
            for label, kind, count, leechers in cases:
                for who in run_order(leechers, run):
                    # Fresh seeders for every download, so none serves from a warm state.
                    seeders = start_seeders(kind, count, gui, root, seed_dir, torrent, name, port, info_hash)
                    try:
                        sample = leech(who, gui, root, torrent, name, expected, size_mib << 20)
                    finally:
                        for s in seeders:
                            s.stop()
                    if sample is None:
                        print(f"run {run + 1}, {label}: {who} did not finish or its data differs", file=sys.stderr)
                        continue
                    sample["run"] = run
                    results[label][who].append(sample)
        tracker.stop()
    finally:
        for p in processes:
            p.stop()
        shutil.rmtree(root, ignore_errors=True)

    print(f"cores: {os.cpu_count()}, {size_mib} MiB, {runs} runs, medians (noisy on a shared machine)")
    for label, by_who in results.items():
        ours, theirs = by_who.get("ferrowisp", []), by_who.get("aria2c", [])
        if not ours:
            print(f"{label}: no complete download of ours")
            continue
        line = (f"{label}: ours wall {median(ours, 'wall'):.2f} s, {cpu_text(ours)}, "
                f"peak rss {median(ours, 'rss_mib'):.1f} MiB, data phase {data_rate(ours)}")
        lags = [s["wall"] - s["written"] for s in ours if s["written"] is not None]
        if lags:
            line += (f", add to 100 % written {statistics.median(s['written'] for s in ours if s['written'] is not None):.2f} s"
                     f" (complete reported after it, per run: {', '.join(f'{lag * 1000:.0f}' for lag in lags)} ms)")
        if theirs:
            line += (f"; aria2c wall {median(theirs, 'wall'):.2f} s, {cpu_text(theirs)}, "
                     f"peak rss {median(theirs, 'rss_mib'):.1f} MiB, data phase {data_rate(theirs)}; "
                     "ratios ours / aria2c: "
                     f"wall {median(ours, 'wall') / median(theirs, 'wall'):.2f}, "
                     f"cpu {median(ours, 'cpu') / median(theirs, 'cpu'):.2f} "
                     f"(user {median(ours, 'user') / median(theirs, 'user'):.2f}), "
                     f"rss {median(ours, 'rss_mib') / median(theirs, 'rss_mib'):.2f}; "
                     f"cpu ratio per run {per_run_ratios(ours, theirs)}")
        else:
            line += f"; {size_mib / 1024 / median(ours, 'wall'):.2f} GiB/s add to complete"
        print(line)
        for who in ("qbittorrent-tcp", "qbittorrent-default"):
            qbt = by_who.get(who, [])
            if qbt:
                print(f"  {who}: wall {median(qbt, 'wall'):.2f} s (ours / its: "
                      f"{median(ours, 'wall') / median(qbt, 'wall'):.2f}), cpu {median(qbt, 'cpu'):.2f} s, "
                      f"peak rss {median(qbt, 'rss_mib'):.1f} MiB, data phase {data_rate(qbt)}")


if __name__ == "__main__":
    main()
