#!/usr/bin/env python3
"""One compatibility add of many .torrent files on an idle server that holds
torrents already: each run starts the headless program on a fresh profile, adds
HELD torrents one request each (stopped) and waits until all are listed, then
times single `torrents/add` requests of BATCH .torrent parts with a category,
two tags and both share limits, as a media manager sends them, from the send to
the answer. Prints every run's time, the median, the time per torrent of each
batch size and the machine's core count.

usage: bench/qbt_batch_add.py path/to/ferrowisp-gui [BATCHES] [HELD] [RUNS]

BATCHES is a comma-separated list of batch sizes (default 250,500,1000), HELD
the torrents held before the batch (default 500), RUNS the runs of each size
(default 3). Build the program in Release for figures worth quoting. Each run
has a profile of its own in one temporary folder, removed afterwards; the
program is stopped by its process id.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qbt_api import PASSWORD, Api, free_port, make_torrent, start_ferrowisp  # noqa: E402


def batch_body(torrents):
    boundary = uuid.uuid4().hex
    fields = {"stopped": "true", "paused": "true", "category": "bench", "tags": "t1,gK", "ratioLimit": "2",
              "seedingTimeLimit": "600"}
    body = b"".join(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n".encode()
                    for k, v in fields.items())
    for n, t in enumerate(torrents):
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"torrents\"; filename=\"{n}.torrent\"\r\n"
                 "Content-Type: application/x-bittorrent\r\n\r\n").encode() + t + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def count_rows(api):
    return api.request("/torrents/info").count(b'"hash"')


def one_run(gui, root, held, batch, first):
    work = os.path.join(root, f"run-{first}")
    data = os.path.join(work, "data")
    os.makedirs(data)
    before = [make_torrent(data, first + n) for n in range(held)]
    added = [make_torrent(data, first + held + n) for n in range(batch)]
    port = free_port()
    proc = start_ferrowisp(gui, work, port)
    try:
        api = Api(port)
        if not api.wait_up() or api.login("ferrowisp", PASSWORD) != b"Ok.":
            sys.exit("the program did not start; see the log in " + work)
        for t in before:
            api.add(t)
        deadline = time.monotonic() + 300
        while count_rows(api) < held and time.monotonic() < deadline:
            time.sleep(0.5)
        # Idle: the checks of the stopped torrents are done.
        time.sleep(3)
        body, content_type = batch_body(added)
        start = time.perf_counter()
        answer = api.request("/torrents/add", body, content_type)
        seconds = time.perf_counter() - start
        if answer != b"Ok.":
            sys.exit(f"the batch was answered {answer!r}")
        listed = count_rows(api)
        if listed != held + batch:
            sys.exit(f"{listed} torrents listed after the batch, not {held + batch}")
        return seconds
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)
        shutil.rmtree(work, ignore_errors=True)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    gui = os.path.abspath(sys.argv[1])
    batches = [int(b) for b in (sys.argv[2] if len(sys.argv) > 2 else "250,500,1000").split(",")]
    held = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    root = tempfile.mkdtemp(prefix="fw-bench-batch-")
    try:
        print(f"cores: {os.cpu_count()}, held before each batch: {held}, runs: {runs}")
        first = 0
        for batch in batches:
            times = []
            for _ in range(runs):
                times.append(one_run(gui, root, held, batch, first))
                first += held + batch
            median = statistics.median(times)
            print(f"batch of {batch}: " + ", ".join(f"{t:.2f}" for t in times) +
                  f" s; median {median:.2f} s, {median / batch * 1000:.2f} ms per torrent")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
