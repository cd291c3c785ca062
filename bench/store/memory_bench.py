#!/usr/bin/python3
"""Resident memory of `skerrow receive` under the loads that test its byte
budgets: the peak while the load runs and what is left 10 s after it ended.

  flood     4 senders x 150 records of 600 KB into 2 writers (the reference)
  half      2,000 connections that each send half of a 600 KB record and
            stall for 10 s, then close
  small     64 senders x 40,000 records of 64 B into 8 writers
  s2-small  the same into compressed segments (-fs s2), after a burst of
            16 senders x 2,000 records of 16 KB
  s2-600k   compressed segments with the writers behind: 600 KB records
            from 4 senders into 1 writer, 8 into 2 and 16 into 8
            (250 records each)

usage: memory_bench.py <skerrow> [case ...]   (default: every case)
Run it with the binaries to compare, one after the other, on the same
machine; the figures are MiB of VmRSS."""
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKERROW = sys.argv[1]
CASES = sys.argv[2:] or ["flood", "half", "small", "s2-small", "s2-600k"]
AFTER = 10  # seconds after the load at which the remainder is read


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def record(uid, payload_bytes, packets=1):
    """One framed record of `packets` packets holding `payload_bytes` in all."""
    each = payload_bytes // packets
    body = b"".join(struct.pack("<QQII", 1700000000, i, each, each) + os.urandom(each)
                    for i in range(packets))
    return struct.pack("<4sIII32s", b"rull", 48 + len(body), 0, packets, uid.encode()) + body


def uid(sender, i):
    # Byte 4 spreads the records over the writers.
    return "CMEM%c%03d%05d" % (chr(0x21 + i % 90), sender % 1000, i % 100000)


def record_of_size(u, size):
    """A record of `size` bytes in all, in packets that PCAP readers take."""
    payload = size - 48
    packets = max(1, -(-payload // 60000))
    return record(u, payload - 24 * packets, packets)


class Store:
    def __init__(self, tmp, args):
        self.root = os.path.join(tmp, "root")
        os.makedirs(self.root)
        self.sock = os.path.join(self.root, "sock")
        self.log = open(os.path.join(tmp, "receive.log"), "w")
        self.proc = subprocess.Popen([SKERROW, "receive", "-root", self.root, "-pkt-bind", self.sock] + args,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.sock):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                sys.exit("receive did not start")
            time.sleep(0.02)
        self.peak = 0
        self.sampling = True
        self.sampler = threading.Thread(target=self.sample, daemon=True)
        self.sampler.start()

    def sample(self):
        while self.sampling:
            try:
                self.peak = max(self.peak, rss_kib(self.proc.pid))
            except (OSError, AttributeError):
                return
            time.sleep(0.02)

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.sock)
        return s

    def rss(self):
        return rss_kib(self.proc.pid)

    def stop(self):
        self.sampling = False
        self.sampler.join()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def senders(store, n, make_chunk, repeat):
    """`n` threads, each sending its chunk `repeat` times."""
    errors = []

    def run(s):
        try:
            chunk = make_chunk(s)
            c = store.connect()
            for _ in range(repeat):
                c.sendall(chunk)
            c.close()
        except OSError as e:
            errors.append(e)
    threads = [threading.Thread(target=run, args=(s,)) for s in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit("sender failed: %s" % errors[0])


def run_case(name, args, load):
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as tmp:
        store = Store(tmp, args)
        time.sleep(0.5)
        start = store.rss()
        t0 = time.monotonic()
        load(store)
        took = time.monotonic() - t0
        time.sleep(AFTER)
        after = store.rss()
        store.stop()
        print("%-44s %8d %8d %8d %8.1f" % (name, start >> 10, store.peak >> 10, after >> 10, took), flush=True)


def flood(store):
    senders(store, 4, lambda s: record_of_size(uid(s, s), 600000), 150)


def half(store):
    rec = record_of_size(uid(0, 0), 600000)
    part = rec[:len(rec) // 2]
    conns = []
    for i in range(2000):
        c = store.connect()
        c.setblocking(False)
        conns.append([c, 0])
    # Each connection pushes its half record for as long as the store reads
    # it; then all stall for 10 s before they close.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        moved = False
        for e in conns:
            if e[1] < len(part):
                try:
                    e[1] += e[0].send(part[e[1]:e[1] + 65536])
                    moved = True
                except BlockingIOError:
                    pass
        if not moved:
            time.sleep(0.01)
    for c, _ in conns:
        c.close()


def small_chunk(s, size=64, records=1000):
    return b"".join(record(uid(s, i), size) for i in range(records))


def small(store):
    senders(store, 64, small_chunk, 40)


def s2_small(store):
    senders(store, 16, lambda s: small_chunk(s, 16384 - 72, 100), 20)
    senders(store, 64, small_chunk, 40)


def s2_600k(writers, count):
    return lambda store: senders(store, count, lambda s: record_of_size(uid(s, s), 600000), 250)


resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
print("%-44s %8s %8s %8s %8s" % ("case (MiB resident; load in s)", "start", "peak", "+10 s", "load"))
for case in CASES:
    if case == "flood":
        run_case("flood: 4 x 600 KB into 2 writers", ["-num-writers", "2"], flood)
    elif case == "half":
        run_case("half: 2,000 half-sent 600 KB records", ["-num-writers", "2"], half)
    elif case == "small":
        run_case("small: 64 x 40,000 x 64 B into 8 writers", ["-num-writers", "8"], small)
    elif case == "s2-small":
        run_case("s2-small: 16 KB, then 64 B, 8 writers, s2", ["-num-writers", "8", "-fs", "s2"], s2_small)
    elif case == "s2-600k":
        for writers, count in ((1, 4), (2, 8), (8, 16)):
            run_case("s2-600k: %d x 600 KB into %d writer(s), s2" % (count, writers),
                     ["-num-writers", str(writers), "-fs", "s2"], s2_600k(writers, count))
    else:
        sys.exit("unknown case %s" % case)
