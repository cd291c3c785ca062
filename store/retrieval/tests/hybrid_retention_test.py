#!/usr/bin/python3
"""`skerrow allinone -finder=hybrid` under retention: every packet held on
local disk or in the bucket is served, once, while the janitor deletes the
first segments of a UID, then the local copies of their archives' indexes.

One UID's packets, numbered, lie across several segments among other UIDs';
a first run writes and sorts them, a second one uploads them to a local
bucket and serves. The janitor, under a disk budget smaller than the data, may delete
only files older than the flush interval: the test ages the files it is to
take next (a segment file alone, a segment with its indexes, then the local
copies of archives' indexes), and a downloader asks for the UID all the
while. Every whole answer holds each packet sent exactly once; one whose
segment went while it was read may stop short of its length, as any
download then does, and is counted.

    hybrid_retention_test.py <skerrow>
"""
import datetime
import glob
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import http.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
import storetest as st  # noqa: E402

SKERROW = sys.argv[1]
UID = "CRetain0001"
SENSOR = "sensorR"


def packet(n):
    """The UID's packet number n: its number in its first bytes."""
    return (1700000000 + n, n % 1000000, struct.pack("<I", n) + bytes([n % 251]) * 300)


def numbers(body):
    return [struct.unpack_from("<I", r, 16)[0] for r in st.records(body[24:])]


class Store:
    def __init__(self, tmp, name, args):
        self.log = os.path.join(tmp, name + ".log")
        with open(self.log, "w") as f:
            self.proc = subprocess.Popen([SKERROW, "allinone", "-debug", *args], stdout=subprocess.DEVNULL,
                                         stderr=f)
        m = st.wait_for(lambda: re.search(r"HTTP API Listening .*port=(\d+)", st.text(self.log)), 60,
                        "the HTTP API", self.log)
        self.port = int(m.group(1))

    def get(self):
        """(status, Content-Length, body, whether the body stopped short)."""
        url = "http://127.0.0.1:%d/skerry/v2/%s.pcap" % (self.port, UID)
        try:
            with urllib.request.urlopen(url, timeout=60) as r:
                length = int(r.headers["Content-Length"])
                try:
                    return r.status, length, r.read(), False
                except http.client.IncompleteRead as e:
                    return r.status, length, e.partial, True
        except urllib.error.HTTPError as e:
            return e.code, -1, e.read(), False

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def run(tmp):
    root, bucket, sock = (os.path.join(tmp, n) for n in ("root", "bucket", "pkt.sock"))
    args = ["-root=" + root, "-pkt-bind=" + sock, "-pkt-socket-mode=0600", "-http-bind=127.0.0.1:0",
            "-finder=hybrid", "-os-impl=local", "-os-bucket=" + bucket, "-os-path=" + SENSOR,
            "-segment-bytes=262144", "-cleanup-interval=1s", "-disk-megabytes=1"]
    day = os.path.join(root, datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d"))
    copies = os.path.join(root, "indexes", SENSOR, os.path.basename(day))

    # The UID's packets lie in the first six segments of the first run,
    # between other UIDs' records of 3 KB; the segment the run closes as it
    # stops, sorted and shipped only later, holds none of them.
    first = Store(tmp, "first", args)
    c = st.connect(sock, time.time() + 30)
    sent = 0
    for i in range(900):
        c.sendall(st.frame("CRetFill%03d" % (i % 50), [(1700000000 + i, 0, bytes([i % 251]) * 3000)]))
        if i % 20 == 0 and i < 500:
            c.sendall(st.frame(UID, [packet(sent), packet(sent + 1)]))
            sent += 2
    c.close()
    want = list(range(sent))
    segments = st.wait_for(lambda: (lambda s: s if len(s) >= 6 else None)(
        [p for p in sorted(glob.glob(os.path.join(day, "*.pcap"))) if os.path.exists(p + ".index.optimized")]),
        60, "six sorted segments", first.log)
    first.stop()

    # The second run ships the sorted segments at its start; the one the
    # first run closed as it stopped is sorted only now, and stays on local
    # disk alone for a while.
    store = Store(tmp, "second", args)
    st.wait_for(lambda: all(os.path.exists(os.path.join(copies, os.path.basename(s) + ".zip.uids"))
                            for s in segments), 60, "the uploads", store.log)
    st.wait_for(lambda: " Index done " in st.text(store.log), 60, "the startup indexing pass", store.log)

    answers = {"whole": 0, "short": 0}
    bad = []
    stop = threading.Event()

    def downloader():
        while not stop.is_set():
            status, length, body, short = store.get()
            if short:
                answers["short"] += 1
                continue
            got = numbers(body) if status == 200 else []
            if status != 200 or len(body) != length or got != want:
                bad.append((status, length, len(body), len(got), len(set(got))))
            answers["whole"] += 1

    def served_whole(what):
        status, length, body, short = store.get()
        got = numbers(body) if status == 200 else []
        assert status == 200 and not short and length == len(body) and got == want, (
            what, status, length, len(body), len(got), len(set(got)), st.text(store.log)[-4000:])

    def age(paths):
        # Files older than the flush interval, 30 s, go without this: on a
        # slow machine the janitor may have taken these already.
        old = time.time() - 3600
        for p in paths:
            try:
                os.utime(p, (old, old))
            except FileNotFoundError:
                pass

    def gone(paths):
        return st.wait_for(lambda: not any(os.path.exists(p) for p in paths), 60, "the janitor to delete " +
                           " ".join(os.path.basename(p) for p in paths), store.log)

    served_whole("all on local disk")
    poll = threading.Thread(target=downloader)
    poll.start()
    try:
        s0, s1, s2 = segments[:3]
        # The first segment file alone, then the second with its indexes.
        age([s0])
        gone([s0])
        served_whole("the first segment file gone")
        age([s1, s1 + ".index", s1 + ".index.optimized"])
        gone([s1, s1 + ".index", s1 + ".index.optimized"])
        served_whole("the second segment gone with its indexes")
        # The third, and the local copies of the first two archives' indexes.
        third = [s2, s2 + ".index", s2 + ".index.optimized"]
        age(third)
        gone(third)
        uids = [os.path.join(copies, os.path.basename(s) + ".zip.uids") for s in (s0, s1)]
        age(uids)
        gone(uids)
        served_whole("the local copies of the first indexes gone")
    finally:
        stop.set()
        poll.join()
    assert not bad, bad[:3]
    assert answers["whole"] > 0, answers
    store.stop()

    # A fresh start knows the archives whose copies are gone only through
    # the day's database: their indexes come from the bucket.
    store = Store(tmp, "third", args)
    served_whole("after a restart")
    assert re.search(r"Fetched %s/\S+\.zip\.uids \(\d+ bytes\): its local copy is gone" % SENSOR,
                     st.text(store.log)), st.text(store.log)[-4000:]
    assert re.search(r"GetFile- Use (fsfinder and )?osfinder\. UID=%s " % UID, st.text(store.log))
    store.stop()
    print("answers while the janitor deleted:", answers)


if __name__ == "__main__":
    st.run_scenario({"retention": run}, "retention")
