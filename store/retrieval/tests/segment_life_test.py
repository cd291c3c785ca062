#!/usr/bin/python3
"""`skerrow allinone` serves every packet of a UID once, none missing, at
every moment of its segments' lives, counted by the sequence numbers the
sender put in them, one scenario per run:

  churn   one UID's packets, between those of three others, fill segment
          after segment; downloads (GET, its Content-Length, the range
          route) and `search` beside the store, every 0.3 s from a moment
          when finished segments wait for the janitor to sort them, through
          their sorting and indexing: each answer holds the first N packets
          sent, each once, N never falling and never below the count of the
          UID's records that the segment indexes held on disk before the
          request, and a `search` at least what the HTTP answer before it
          held.
  marker  the ".opened" marker of the live segment's index removed by hand
          while its writer writes: the janitor leaves the index until the
          writer has finished it and the downloads meanwhile hold every
          packet so far; with a sorted copy made from part of it then (as
          an older janitor made them), once the store has stopped and
          started again, the copy is sorted again and every packet is
          served.
  retention  UIDs of 20 packets each sent on and on while the janitor's
          retention deletes the oldest segments every second, each UID
          fetched once (LOOKUPS of them, 300 unless given) a moment after it
          was sent, most from their sorted copies: each answer holds the
          UID's packets each once, none missing but the first ones of a
          segment retention deleted; once the lookups have ended and
          retention has gone on, the store maps no sorted index that was
          deleted, and few at all (counted in /proc/PID/maps).

Usage: segment_life_test.py SKERROW SCENARIO [LOOKUPS [SECONDS BETWEEN LOOKUPS]]"""
import glob
import os
import re
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
import storetest as st  # noqa: E402

SKERROW, SCENARIO = sys.argv[1], sys.argv[2]
LOOKUPS = int(sys.argv[3]) if len(sys.argv) > 3 else 300
PACE = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
UID = "CSEQ00001"
OTHERS = ["COTH%05d" % i for i in range(3)]


def packet(i, size=500):
    """Packet number i of UID: its number in its first 4 bytes."""
    return (1700000000 + i // 1000000, i % 1000000, struct.pack(">I", i) + bytes([i % 251]) * (size - 4))


def numbers(records):
    return [struct.unpack_from(">I", r, 16)[0] for r in records]


class Store:
    def __init__(self, tmp, name, root, extra):
        self.tmp, self.root = tmp, root
        self.sock = os.path.join(tmp, "pkt.sock")
        self.port = st.free_port()
        self.log = os.path.join(tmp, name + ".log")
        with open(self.log, "w") as errf:
            self.proc = subprocess.Popen([SKERROW, "allinone", "-root=" + root, "-pkt-bind=" + self.sock,
                                          "-pkt-socket-mode=0600", "-http-bind=127.0.0.1:%d" % self.port,
                                          "-writer-buffer-size=4096", "-debug", *extra], stderr=errf,
                                         preexec_fn=st.die_with_parent)
        self.base = "http://127.0.0.1:%d" % self.port
        st.wait_for(lambda: st.get(self.base + "/ui/")[0] == 200, 60, "the HTTP API", self.log)

    def download(self):
        """The numbers of UID's packets in a GET, checked against its length
        and the range route's answer; [] while it is not found."""
        out = os.path.join(self.tmp, "body")
        r = subprocess.run(["curl", "-sS", "--max-time", "60", "-o", out, "-D", "-",
                            "%s/skerry/v2/%s.pcap" % (self.base, UID)], capture_output=True, timeout=90)
        head = r.stdout.decode("latin-1")
        status = int(head.split(" ")[1])
        body = open(out, "rb").read()
        if status == 404:
            return []
        assert status == 200, (status, body[:200])
        assert int(re.search(r"Content-Length: (\d+)", head).group(1)) == len(body), head
        got = numbers(st.records(body[24:]))
        status, ranged = st.get("%s/skerry/range/?start=%s&end=%s" % (self.base, UID, UID[:-1] + "2"), timeout=60)
        assert status == 200, status
        # The range is asked after the GET: it holds at least as much.
        in_range = numbers(st.records(ranged[24:]))
        check_prefix(in_range, "range")
        assert len(in_range) >= len(got), (len(in_range), len(got))
        return got

    def search(self):
        r = subprocess.run([SKERROW, "search", "-root", self.root, UID], capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr[-2000:]
        return numbers(st.records(r.stdout[24:])) if r.stdout else []

    def stop(self):
        return st.stop(self.proc, self.log)


def check_prefix(got, what):
    """`got` is 0, 1, ..., n-1, each once."""
    if got != list(range(len(got))):
        missing = sorted(set(range(max(got) + 1)) - set(got)) if got else []
        twice = len(got) - len(set(got))
        raise AssertionError("%s: %d packets, %d missing below the highest (from %s), %d twice"
                             % (what, len(got), len(missing), missing[:1], twice))


class Sender:
    """Sends UID's packets 0..n-1 from a thread, each between packets of
    the other UIDs, `rate` packets of UID a second."""

    def __init__(self, sock, n, rate, size=500):
        self.c = st.connect(sock, time.time() + 30)
        self.n, self.sent = n, 0
        self.lock = threading.Lock()

        def run():
            start = time.time()
            for i in range(n):
                batch = st.frame(UID, [packet(i, size)]) + b"".join(
                    st.frame(o, [(1700000000, i, bytes([7]) * size)]) for o in OTHERS)
                with self.lock:
                    self.c.sendall(batch)
                    self.sent = i + 1
                ahead = start + (i + 1) / rate - time.time()
                if ahead > 0:
                    time.sleep(ahead)

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def done(self):
        return not self.thread.is_alive()

    def push(self):
        """Filler of another UID, so that the writer's buffers with UID's
        last packets reach the files before the next flush."""
        with self.lock:
            self.c.sendall(b"".join(st.frame("CFIL%05d" % i, [(1700000001, i, b"f" * 1000)]) for i in range(8)))


def indexed(root):
    """The records of UID that the segment indexes on disk name now."""
    field = UID.encode().ljust(32, b"\0")
    n = 0
    for p in glob.glob(os.path.join(root, "20*", "*.index")):
        try:
            data = open(p, "rb").read()
        except FileNotFoundError:
            continue
        n += sum(data[at:at + 32] == field for at in range(0, len(data) - 39, 40))
    return n


def finished_unsorted(root):
    return [p for p in glob.glob(os.path.join(root, "20*", "*.index"))
            if not os.path.exists(p + ".opened") and not os.path.exists(p + ".optimized")]


def scenario_churn(tmp):
    root = os.path.join(tmp, "root")
    store = Store(tmp, "allinone", root, ["-segment-bytes=200000", "-cleanup-interval=6s"])
    try:
        # The janitor's first pass is over: segments finished from here on
        # wait 6 s to be sorted.
        st.wait_for(lambda: "Running janitor" in st.text(store.log), 60, "the janitor's first pass", store.log)
        n = 1500
        sender = Sender(store.sock, n, rate=400)
        st.wait_for(lambda: len(finished_unsorted(root)) >= 2, 60, "finished segments", store.log)
        best, rounds, searched = 0, 0, 0
        while True:
            there = indexed(root)
            got = store.download()
            check_prefix(got, "download %d" % rounds)
            assert len(got) >= best, "the download held %d packets after %d" % (len(got), best)
            assert len(got) >= there, "the download held %d packets, the indexes %d" % (len(got), there)
            best = len(got)
            there = indexed(root)
            found = store.search()
            check_prefix(found, "search %d" % rounds)
            assert len(found) >= best, "search held %d packets after a download of %d" % (len(found), best)
            assert len(found) >= there, "search held %d packets, the indexes %d" % (len(found), there)
            searched += 1
            rounds += 1
            if sender.done() and not finished_unsorted(root) and best == n and \
                    "fast index done" in st.text(store.log):
                break
            if sender.done() and best < n:
                sender.push()
            assert rounds < 400, "not all %d packets served: %d" % (n, best)
            time.sleep(0.3)
        print("%d downloads and searches" % rounds)
    finally:
        store.stop()


def sort_partly(index):
    """The sorted copy an older janitor made of an index it took as finished
    while its writer still wrote it: the records there so far, sorted."""
    data = open(index, "rb").read()
    recs = [data[at:at + 40] for at in range(0, len(data) - 39, 40) if data[at:at + 40] != b"\0" * 40]
    recs.sort(key=lambda r: (r[:32], struct.unpack_from("<I", r, 32)[0]))
    with open(index + ".optimized.tmp", "wb") as f:
        f.write(b"".join(recs))
    os.rename(index + ".optimized.tmp", index + ".optimized")
    return len(recs)


def scenario_marker(tmp):
    root = os.path.join(tmp, "root")
    n = 1200
    store = Store(tmp, "allinone", root, ["-cleanup-interval=1s"])
    try:
        sender = Sender(store.sock, n, rate=300)
        st.wait_for(lambda: store.download(), 60, "the first packets", store.log)
        markers = glob.glob(os.path.join(root, "20*", "*.index.opened"))
        assert len(markers) == 1, markers
        index = markers[0][:-len(".opened")]
        os.unlink(markers[0])
        cycles = st.text(store.log).count("Running janitor")
        best = 0
        while not sender.done() or st.text(store.log).count("Running janitor") < cycles + 3:
            got = store.download()
            check_prefix(got, "download")
            assert len(got) >= best, (len(got), best)
            best = len(got)
            if sender.done():
                sender.push()
            time.sleep(0.3)
        # The janitor left the index its writer holds.
        assert not os.path.exists(index + ".optimized"), "the janitor sorted an index its writer holds"
        st.wait_for(lambda: (sender.push(), len(store.download()) == n)[1], 60, "every packet while live", store.log)
        assert sort_partly(index) > 0
    finally:
        store.stop()
    assert not os.path.exists(index + ".opened")
    store = Store(tmp, "again", root, ["-cleanup-interval=1s"])
    try:
        st.wait_for(lambda: "Sorted index holds less than its index; it is sorted again" in st.text(store.log), 60,
                    "the copy sorted again", store.log)
        st.wait_for(lambda: len(store.download()) == n, 60, "every packet from the copy", store.log)
        check_prefix(store.download(), "after the restart")
        check_prefix(store.search(), "search after the restart")
    finally:
        store.stop()


def sorted_mappings(pid):
    """(sorted indexes mapped, those of them deleted) in /proc/PID/maps."""
    lines = [line for line in open("/proc/%d/maps" % pid) if ".index.optimized" in line]
    return len(lines), sum(line.rstrip().endswith("(deleted)") for line in lines)


def scenario_retention(tmp):
    root = os.path.join(tmp, "root")
    store = Store(tmp, "allinone", root, ["-segment-bytes=131072", "-disk-megabytes=2", "-cleanup-interval=1s"])
    per_uid, size = 5, 300
    sent = []  # (time, uid), in the order sent
    stop = threading.Event()
    c = st.connect(store.sock, time.time() + 30)

    def send():
        # About 400 kB a second: retention keeps some 5 s of it, a segment
        # fills in a third of a second.
        i = 0
        while not stop.is_set():
            uids = ["CRET%06d" % (i + k) for k in range(10)]
            c.sendall(b"".join(st.frame(uid, [packet(k, size) for k in range(per_uid)]) for uid in uids))
            now = time.time()
            sent.extend((now, uid) for uid in uids)
            i += len(uids)
            time.sleep(0.04)

    def age():
        # Retention leaves files younger than 30 s: finished ones are made
        # 40 s older than they are (in the order they were written), so
        # that it reaches them within seconds.
        aged = set()
        while not stop.is_set():
            for f in glob.glob(os.path.join(root, "20*", "*.pcap*")):
                segment = f[:f.index(".pcap") + len(".pcap")]
                if f in aged or f.endswith((".opened", ".tmp")) or os.path.exists(segment + ".index.opened"):
                    continue
                try:
                    t = os.stat(f).st_mtime
                    os.utime(f, (t, t - 40))
                except FileNotFoundError:
                    pass
                aged.add(f)
            time.sleep(0.1)

    most = [0]

    def sample():
        while not stop.is_set():
            most[0] = max(most[0], sorted_mappings(store.proc.pid)[0])
            time.sleep(0.002)

    threads = [threading.Thread(target=f, daemon=True) for f in (send, age, sample)]
    for t in threads:
        t.start()
    try:
        st.wait_for(lambda: "Removal result" in st.text(store.log), 60, "retention at work", store.log)
        whole, cut, at = 0, 0, 0
        began = time.time()
        for n in range(LOOKUPS):
            # The next UID sent at least 2.5 s ago, its segment most often
            # finished and sorted by then, each fetched once.
            st.wait_for(lambda: at < len(sent) and sent[at][0] < time.time() - 2.5, 30, "a UID to fetch")
            if sent[at][0] < time.time() - 3.5:
                # Fallen behind: to the UIDs retention has not reached.
                at = next(i for i in range(at, len(sent)) if sent[i][0] >= time.time() - 3)
            uid = sent[at][1]
            at += 1
            status, body = st.get("%s/skerry/v2/%s.pcap" % (store.base, uid), timeout=30)
            assert status == 200, (uid, status, body[:200])
            got = numbers(st.records(body[24:]))
            # Retention deletes the oldest segment first: what may be
            # missing is the UID's first packets, in a segment deleted.
            assert got == list(range(per_uid - len(got), per_uid)), "%s: %s" % (uid, got)
            whole += len(got) == per_uid
            cut += len(got) < per_uid
            time.sleep(PACE)
        took = time.time() - began
        assert whole >= LOOKUPS * 0.9, "%d of %d UIDs whole (%d cut by retention)" % (whole, LOOKUPS, cut)
        # Retention goes on until every sorted index there when the lookups
        # ended is deleted.
        read = glob.glob(os.path.join(root, "20*", "*.index.optimized"))
        st.wait_for(lambda: not any(os.path.exists(p) for p in read), 60, "retention past the UIDs fetched",
                    store.log)
        time.sleep(1)
        mapped, deleted = sorted_mappings(store.proc.pid)
        print("%d lookups in %.1f s, %d whole, %d cut by retention; sorted indexes mapped: "
              "at most %d seen during them, "
              "%d after (%d of them deleted)" % (LOOKUPS, took, whole, cut, most[0], mapped, deleted))
        assert deleted == 0, "%d deleted sorted indexes still mapped" % deleted
        assert mapped <= 4, "%d sorted indexes mapped with no lookup" % mapped
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=10)
        c.close()
        store.stop()


if __name__ == "__main__":
    st.run_scenario({"churn": scenario_churn, "marker": scenario_marker, "retention": scenario_retention},
                    SCENARIO)
