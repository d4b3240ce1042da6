#!/usr/bin/env python3
"""Resident memory of a headless run while three torrents of N one-byte files
(150,000 by default, about 6.7 MB of .torrent each) are added stopped through
the compatibility API and then removed through the web remote. Prints VmRSS
after start, after each add and after the removals.

usage: bench/many_files_memory.py path/to/ferrowisp-gui [N]

Build in Release for figures worth quoting; a sanitizer build only gives
relative ones (its allocator pads every block). The program runs on loopback
with a profile of its own in a temporary folder, removed afterwards, and is
stopped by its process id.
"""
import base64, hashlib, json, os, shutil, socket, subprocess, sys, tempfile, time, urllib.request
gui = sys.argv[1]; n = int(sys.argv[2]) if len(sys.argv) > 2 else 150000
PASSWORD = "bench-pass-1234"
def bstr(b):
    if isinstance(b, str): b = b.encode()
    return str(len(b)).encode() + b":" + b
def make(k):
    files = b"".join(b"d" + bstr("length") + b"i1e" + bstr("path") + b"l" + bstr("d%03d" % (i // 1000)) + bstr("file-%06d.bin" % i) + b"ee" for i in range(n))
    pl = 16384; total = n
    pieces = b"".join(hashlib.sha1(b"\0" * min(pl, total - a)).digest() for a in range(0, total, pl))
    info = b"d" + bstr("files") + b"l" + files + b"e" + bstr("name") + bstr("many-%d" % k) + bstr("piece length") + b"i%de" % pl + bstr("pieces") + bstr(pieces) + b"e"
    return b"d" + bstr("info") + info + b"e", hashlib.sha1(info).hexdigest()
def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0)); return s.getsockname()[1]
work = tempfile.mkdtemp(); port = free_port()
env = {"PATH": os.environ["PATH"], "HOME": work, "LOCALAPPDATA": os.path.join(work, "lad"), "NO_COLOR": "1",
       "ASAN_OPTIONS": "detect_leaks=0"}
os.makedirs(os.path.join(work, "downloads"))
for name, value in {"dht": "false", "lsd": "false", "web-enabled": "true", "web-port": str(port), "web-tls-mode": "off", "web-qbittorrent-api": "true",
                    "save-path": os.path.join(work, "downloads")}.items():
    subprocess.run([gui, "--set", name, value], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
subprocess.run([gui, "--set-web-password"], env=env, input=(PASSWORD + "\n").encode(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
log = open(os.path.join(work, "log"), "wb")
p = subprocess.Popen([gui, "--headless"], env=env, stdout=log, stderr=subprocess.STDOUT)
auth = "Basic " + base64.b64encode(("ferrowisp:" + PASSWORD).encode()).decode()
def call(method, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method, data=body,
                                 headers={"Authorization": auth, "Host": "127.0.0.1", "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as r: return r.status, r.read()
def rss():
    for line in open("/proc/%d/status" % p.pid):
        if line.startswith("VmRSS"): return int(line.split()[1]) // 1024
try:
    for _ in range(120):
        try: call("GET", "/api/session"); break
        except Exception: time.sleep(0.5)
    time.sleep(2)
    print("start", rss(), "MiB", flush=True)
    hashes = []
    for k in range(3):
        t, h = make(k); hashes.append(h)
        if k == 0: print("torrent size", len(t))
        b = "----fwbound"
        body = (("--%s\r\nContent-Disposition: form-data; name=\"paused\"\r\n\r\ntrue\r\n" % b).encode() +
                ("--%s\r\nContent-Disposition: form-data; name=\"torrents\"; filename=\"m%d.torrent\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" % (b, k)).encode() + t + ("\r\n--%s--\r\n" % b).encode())
        req = urllib.request.Request("http://127.0.0.1:%d/api/v2/torrents/add" % port, method="POST", data=body,
                                     headers={"Authorization": auth, "Content-Type": "multipart/form-data; boundary=" + b})
        with urllib.request.urlopen(req, timeout=600) as r: print("add", r.status, r.read()[:40])
        for _ in range(600):
            if h in call("GET", "/api/torrents")[1].decode(): break
            time.sleep(0.5)
        time.sleep(3)
        print("after add", k + 1, rss(), "MiB", flush=True)
    for h in hashes:
        call("DELETE", "/api/torrents/" + h)
        time.sleep(1)
    for _ in range(120):
        if not any(h in call("GET", "/api/torrents")[1].decode() for h in hashes): break
        time.sleep(0.5)
    time.sleep(5)
    print("after removing all", rss(), "MiB", flush=True)
finally:
    p.terminate(); p.wait(60); shutil.rmtree(work)
