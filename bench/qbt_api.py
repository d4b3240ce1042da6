#!/usr/bin/env python3
"""The compatibility Web API against qbittorrent-nox as a yardstick: both get
the same 1,000 real .torrent files added stopped through /api/v2/torrents/add,
then torrents/info and sync/maindata (a full update, rid 0) are timed on both,
interleaved (the order alternates from round to round). Prints the medians of
each and the ratios ours / theirs, with the machine's core count.

usage: bench/qbt_api.py path/to/ferrowisp-gui [TORRENTS] [ROUNDS]

TORRENTS defaults to 1000, ROUNDS to 15. Build the program in Release for
figures worth quoting. Each program runs on loopback with a profile of its own
in one temporary folder, removed afterwards; both are stopped by their process
ids. qbittorrent-nox is started with its own profile and used only through its
Web API (its local clients need no login there).
"""
import hashlib
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid

PASSWORD = "bench-pass-1234"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bstr(b):
    return str(len(b)).encode() + b":" + b


def make_torrent(folder, n):
    """A single-file torrent over 64 KiB of random data, written to folder."""
    data = random.Random(n).randbytes(65536)
    name = f"file-{n:05d}.bin".encode()
    with open(os.path.join(folder, name.decode()), "wb") as f:
        f.write(data)
    pieces = b"".join(hashlib.sha1(data[i:i + 16384]).digest() for i in range(0, len(data), 16384))
    info = (b"d" + bstr(b"length") + b"i65536e" + bstr(b"name") + bstr(name) + bstr(b"piece length") +
            b"i16384e" + bstr(b"pieces") + bstr(pieces) + b"e")
    announce = f"http://127.0.0.1:9/announce/{n}".encode()
    return b"d" + bstr(b"announce") + bstr(announce) + bstr(b"info") + info + b"e"


class Api:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}/api/v2"
        self.cookie = None

    def request(self, path, body=None, content_type=None):
        headers = {"Referer": self.base}
        if self.cookie:
            headers["Cookie"] = self.cookie
        if content_type:
            headers["Content-Type"] = content_type
        req = urllib.request.Request(self.base + path, data=body, headers=headers)
        with urllib.request.urlopen(req, timeout=120) as r:
            cookie = r.headers.get("Set-Cookie")
            if cookie and cookie.startswith("SID="):
                self.cookie = cookie.split(";")[0]
            return r.read()

    def login(self, user, password):
        body = f"username={user}&password={password}".encode()
        return self.request("/auth/login", body, "application/x-www-form-urlencoded")

    def add(self, torrent):
        boundary = uuid.uuid4().hex
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"stopped\"\r\n\r\ntrue\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"paused\"\r\n\r\ntrue\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"torrents\"; filename=\"t.torrent\"\r\n"
                f"Content-Type: application/x-bittorrent\r\n\r\n").encode() + torrent + f"\r\n--{boundary}--\r\n".encode()
        return self.request("/torrents/add", body, f"multipart/form-data; boundary={boundary}")

    def wait_up(self, limit=60):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                self.request("/app/version")
                return True
            except urllib.error.HTTPError as e:
                if e.code == 403:  # up, and asks for a login
                    return True
                time.sleep(0.2)
            except (urllib.error.URLError, ConnectionError):
                time.sleep(0.2)
        return False


def start_ferrowisp(gui, work, port):
    env = {"PATH": os.environ["PATH"], "HOME": work, "LOCALAPPDATA": os.path.join(work, "lad"), "NO_COLOR": "1"}
    os.makedirs(os.path.join(work, "downloads"))
    run = lambda *args: subprocess.run([gui, *args], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, check=False)
    for name, value in {"dht": "false", "lsd": "false", "web-enabled": "true", "web-port": str(port),
                        "web-tls-mode": "off", "web-qbittorrent-api": "true",
                        "save-path": os.path.join(work, "downloads")}.items():
        run("--set", name, value)
    subprocess.run([gui, "--set-web-password"], env=env, input=(PASSWORD + "\n").encode(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    log = open(os.path.join(work, "log"), "wb")
    return subprocess.Popen([gui, "--headless"], env=env, stdout=log, stderr=subprocess.STDOUT)


def start_qbittorrent(work, port):
    conf_dir = os.path.join(work, "qbt", "qBittorrent", "config")
    os.makedirs(conf_dir)
    with open(os.path.join(conf_dir, "qBittorrent.conf"), "w") as f:
        f.write("[LegalNotice]\nAccepted=true\n\n[Preferences]\n"
                f"WebUI\\Port={port}\nWebUI\\Address=127.0.0.1\nWebUI\\LocalHostAuth=false\n"
                "WebUI\\CSRFProtection=false\nWebUI\\HostHeaderValidation=false\n"
                f"Downloads\\SavePath={os.path.join(work, 'qbt-downloads')}\n\n"
                "[BitTorrent]\nSession\\DHTEnabled=false\nSession\\LSDEnabled=false\nSession\\PeXEnabled=false\n"
                f"Session\\Port={free_port()}\n")
    log = open(os.path.join(work, "qbt.log"), "wb")
    return subprocess.Popen(["qbittorrent-nox", "--profile=" + os.path.join(work, "qbt")],
                            stdout=log, stderr=subprocess.STDOUT)


def count_rows(api):
    return api.request("/torrents/info").count(b'"hash"')


def timed(api, path):
    start = time.perf_counter()
    api.request(path)
    return time.perf_counter() - start


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    gui = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    if shutil.which("qbittorrent-nox") is None:
        sys.exit("qbittorrent-nox is not installed")
    root = tempfile.mkdtemp(prefix="fw-bench-qbt-")
    procs = []
    try:
        data = os.path.join(root, "data")
        os.makedirs(data)
        torrents = [make_torrent(data, n) for n in range(count)]
        ours_port, theirs_port = free_port(), free_port()
        procs.append(start_ferrowisp(gui, root, ours_port))
        procs.append(start_qbittorrent(root, theirs_port))
        ours, theirs = Api(ours_port), Api(theirs_port)
        if not ours.wait_up() or not theirs.wait_up():
            sys.exit("a program did not start; see the logs in " + root)
        if ours.login("ferrowisp", PASSWORD) != b"Ok.":
            sys.exit("cannot log in to ferrowisp")
        for api in (ours, theirs):
            for t in torrents:
                api.add(t)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and (count_rows(ours) < count or count_rows(theirs) < count):
            time.sleep(1)
        print(f"cores: {os.cpu_count()}, torrents: {count_rows(ours)} ours, {count_rows(theirs)} theirs, "
              f"rounds: {rounds}")
        for path in ("/torrents/info", "/sync/maindata?rid=0"):
            samples = {"ours": [], "theirs": []}
            for r in range(rounds):
                order = [("ours", ours), ("theirs", theirs)]
                if r % 2:
                    order.reverse()
                for who, api in order:
                    samples[who].append(timed(api, path))
            a, b = statistics.median(samples["ours"]), statistics.median(samples["theirs"])
            print(f"{path}: ours {a * 1000:.1f} ms, theirs {b * 1000:.1f} ms, ratio ours/theirs {a / b:.2f}")
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
