#!/usr/bin/python3
"""Stores that cannot all run, as real processes, one scenario per run:

  loser         a second allinone on the first one's root, with a socket
                and an HTTP port of its own but the first one's metrics
                port, exits with status 1 and leaves the root exactly as it
                found it (the day databases' RocksDB LOG files included);
                the first one goes on serving.
  simultaneous  two allinone started in the same instant, sharing their
                socket, their ports, both, or only their root: exactly one
                keeps running and serves, the other exits with status 1;
                several rounds.
  roles         beside a running allinone, every process that would be a
                second receiver, janitor or UID indexer of its root (with a
                socket and ports of its own) exits with status 1 naming the
                holder's pid and changes nothing, while search (with no
                warning in its log), cat and an http that indexes nothing
                work beside it; after kill -9 of the holder the separate
                processes start on the same root and serve, and search runs
                beside them as beside the allinone; with autoshard every
                mount point holds the roles; and two of one role started at
                once leave one.

Usage: startup_test.py SKERROW TESTSEND SCENARIO"""
import glob
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests"))
import storetest as st  # noqa: E402

SKERROW = sys.argv[1]


def args(root, sock, http, prom):
    return ["allinone", "-root=" + root, "-pkt-bind=" + sock, "-pkt-socket-mode=0600",
            "-http-bind=127.0.0.1:%d" % http, "-prometheus-enable",
            "-prometheus-bind=127.0.0.1:%d" % prom, "-segment-bytes=20000",
            "-writer-buffer-size=4096", "-cleanup-interval=1s"]


# Waits until the given time, then becomes the program: two of these given
# the same time start their programs within a millisecond or so.
AT = "import os, sys, time; time.sleep(max(0.0, float(sys.argv[1]) - time.time())); " \
     "os.execv(sys.argv[2], sys.argv[2:])"


class Store:
    def __init__(self, tmp, name, argv, at=None):
        self.name = name
        self.log = os.path.join(tmp, name + ".log")
        cmd = [SKERROW] + argv
        if at is not None:
            cmd = [sys.executable, "-c", AT, repr(at)] + cmd
        with open(self.log, "w") as errf:
            self.proc = subprocess.Popen(cmd, stderr=errf)

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            return st.stop(self.proc, self.log)
        return self.proc.returncode, self.text()


def tree(root):
    """Every entry below the root: directories by name, everything else with
    its kind, size and modification time. A file the store removes between
    the listing and its stat (a compaction's input, a sorted index's temporary
    file) is there as "gone", so a tree taken while the store still works
    differs from the next one."""
    out = {}
    for d, dirs, names in os.walk(root):
        for n in dirs:
            out[os.path.relpath(os.path.join(d, n), root)] = "dir"
        for n in names:
            try:
                st = os.lstat(os.path.join(d, n))
            except FileNotFoundError:
                out[os.path.relpath(os.path.join(d, n), root)] = "gone"
                continue
            out[os.path.relpath(os.path.join(d, n), root)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


def quiet_tree(root, seconds=3):
    """The tree once it has not changed for `seconds`."""
    last = tree(root)
    deadline = time.time() + 90
    while time.time() < deadline:
        time.sleep(seconds)
        now = tree(root)
        if now == last:
            return now
        last = now
    raise AssertionError("the first store never went quiet")


def fatal(err):
    lines = [l for l in err.splitlines() if " FTL " in l]
    assert lines and "exiting main" in lines[-1], err[-3000:]
    return lines[-1]


# ---- a loser touches nothing

def loser(tmp):
    root = os.path.join(tmp, "data")
    os.makedirs(root)
    sock = os.path.join(root, "skerry.sock")
    http, prom = st.free_port(), st.free_port()
    first = Store(tmp, "first", args(root, sock, http, prom))
    try:
        uid = "CLoser0001xy"
        pkts = [(1700000000 + i, i, bytes([65 + i]) * 300) for i in range(4)]
        c = st.connect(sock, time.time() + 30)
        c.sendall(st.frame(uid, pkts))
        # Filler rotates the segments, so the janitor sorts their indexes
        # and the finder opens the day's UID database.
        for i in range(300):
            c.sendall(st.frame("Cfill%03dxx" % i, [(1700000100 + i, 0, bytes([i % 251]) * 400)]))
        c.close()
        want = st.HEADER + b"".join(st.pcap_record(p) for p in pkts)
        url = "http://127.0.0.1:%d/skerry/v2/%s.pcap" % (http, uid)
        st.wait_for(lambda: st.get(url) == (200, want), 90, "the UID over HTTP")
        st.wait_for(lambda: glob.glob(os.path.join(root, "*", "day.index.pdb", "CURRENT")), 60,
                    "the day's UID database")
        before = quiet_tree(root)

        second = Store(tmp, "second", args(root, os.path.join(root, "second.sock"), st.free_port(), prom))
        try:
            rc = second.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            second.proc.kill()
            raise AssertionError("the second store did not give up")
        err = second.text()
        assert rc == 1, (rc, err)
        line = fatal(err)
        assert "metrics:" in line and "127.0.0.1:%d" % prom in line and "in use" in line, line
        for started in ("Packet socket listening", "HTTP API Listening", "Started Background indexing"):
            assert started not in err, (started, err)
        after = tree(root)
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        assert not changed, [(k, before.get(k), after.get(k)) for k in changed]
        assert first.alive()
        assert st.get(url) == (200, want)
    finally:
        rc, err = first.stop()
    assert rc == 1, err[-3000:]


# ---- one process per role

def refused(tmp, name, argv, role, holder, root):
    """Runs a process that must be refused its role at start."""
    p = Store(tmp, name, argv)
    try:
        rc = p.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        p.proc.kill()
        raise AssertionError("%s did not give up: %s" % (name, p.text()[-2000:]))
    err = p.text()
    assert rc == 1, (name, rc, err)
    line = fatal(err)
    want = "%s is in use by a running %s (pid %d holds %s/%s.lock); not starting another" % (
        root, role, holder, root, {"UID indexer": "indexer"}.get(role, role))
    assert want in line, (name, want, line)
    for started in ("Packet socket listening", "HTTP API Listening", "Started Background indexing",
                    "Starting packet writer", "Running janitor"):
        assert started not in err, (name, started, err)


def holds_day_database(pid, root):
    """Whether process `pid` holds the lock of a day database of the root."""
    inodes = {os.stat(p).st_ino for p in glob.glob(os.path.join(root, "*", "day.index.pdb", "LOCK"))}
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if fields[1] == "->" or len(fields) < 6:
                continue
            if fields[4] == str(pid) and int(fields[5].rsplit(":", 1)[1]) in inodes:
                return True
    return False


def search_beside(root, uid, want, indexer):
    """`search` beside the UID indexer that holds the day databases: it reads
    them read-only and writes the UID's capture, with no warning or error
    in its log (RocksDB's failed open of the held lock included)."""
    assert holds_day_database(indexer, root), "the UID indexer holds no day database"
    out = subprocess.run([SKERROW, "search", "-root=" + root, uid], capture_output=True, timeout=60)
    assert out.returncode == 0 and out.stdout == want, (out.returncode, out.stderr[-2000:])
    said = [l for l in out.stderr.decode(errors="replace").splitlines() if l.split(" ")[1:2] in (["WRN"], ["ERR"])]
    assert not said, said


def roles(tmp):
    root = os.path.join(tmp, "data")
    os.makedirs(root)
    sock = os.path.join(root, "skerry.sock")
    http, prom = st.free_port(), st.free_port()
    first = Store(tmp, "first", args(root, sock, http, prom))
    uid = "CRoles0001xy"
    pkts = [(1700000000 + i, i, bytes([70 + i]) * 300) for i in range(4)]
    want = st.HEADER + b"".join(st.pcap_record(p) for p in pkts)
    try:
        c = st.connect(sock, time.time() + 30)
        c.sendall(st.frame(uid, pkts))
        for i in range(300):
            c.sendall(st.frame("Cfill%03dxx" % i, [(1700000100 + i, 0, bytes([i % 251]) * 400)]))
        c.close()
        url = "http://127.0.0.1:%d/skerry/v2/%s.pcap" % (http, uid)
        st.wait_for(lambda: st.get(url) == (200, want), 90, "the UID over HTTP")
        st.wait_for(lambda: glob.glob(os.path.join(root, "*", "day.index.pdb", "CURRENT")), 60,
                    "the day's UID database")
        holder = first.proc.pid
        for name in ("receiver", "janitor", "indexer"):
            with open(os.path.join(root, name + ".lock")) as f:
                assert f.read() == "%d\n" % holder, name
        before = quiet_tree(root)

        own = lambda n: os.path.join(root, n + ".sock")  # noqa: E731
        port = lambda: "-http-bind=127.0.0.1:%d" % st.free_port()  # noqa: E731
        refused(tmp, "allinone2", args(root, own("b"), st.free_port(), st.free_port()), "receiver", holder, root)
        refused(tmp, "receive2", ["receive", "-root=" + root, "-pkt-bind=" + own("c"), "-pkt-socket-mode=0600"],
                "receiver", holder, root)
        # tryout writes nothing on the root and holds no role there: it runs
        # beside the store (with a socket of its own outside the root).
        dry = Store(tmp, "tryout2", ["tryout", "-root=" + root, "-pkt-bind=" + os.path.join(tmp, "d.sock"),
                                     "-pkt-socket-mode=0600"])
        try:
            st.wait_for(lambda: "Packet socket listening" in dry.text(), 30, "tryout beside the store")
        finally:
            rc, err = st.stop(dry.proc, dry.log)
        assert rc == 1 and "in use by" not in err, (rc, err[-2000:])
        refused(tmp, "janitor2", ["janitor", "-root=" + root, "-cleanup-interval=1s"], "janitor", holder, root)
        refused(tmp, "http2", ["http", "-root=" + root, port()], "UID indexer", holder, root)
        refused(tmp, "hybrid2", ["http", "-root=" + root, port(), "-finder=hybrid", "-os-impl=local",
                                 "-os-bucket=" + os.path.join(tmp, "bucket")], "UID indexer", holder, root)
        after = tree(root)
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        assert not changed, [(k, before.get(k), after.get(k)) for k in changed]

        # Readers index nothing and run beside it: search (the day database
        # opened read-only), cat, and an http whose finder indexes nothing.
        search_beside(root, uid, want, holder)
        seg = sorted(glob.glob(os.path.join(root, "*", "*.pcap")))[0]
        out = subprocess.run([SKERROW, "cat", seg], capture_output=True, timeout=60)
        with open(seg, "rb") as f:
            assert out.returncode == 0 and out.stdout == f.read(), out.stderr[-2000:]
        gport = st.free_port()
        gen = Store(tmp, "gen", ["http", "-root=" + root, "-http-bind=127.0.0.1:%d" % gport, "-finder=gen"])
        try:
            st.wait_for(lambda: st.get("http://127.0.0.1:%d/skerry/v2/100.pcap" % gport)[0] == 200, 30,
                        "the http that indexes nothing")
        finally:
            gen.proc.kill()
            gen.proc.wait(timeout=30)
        assert first.alive() and st.get(url) == (200, want)
        first.proc.kill()  # kill -9: its locks go with it, its files stay
        first.proc.wait(timeout=30)
    finally:
        if first.alive():
            first.stop()
    assert os.path.exists(os.path.join(root, "receiver.lock"))

    # The roles as separate processes on the same root, taken over from the
    # dead holder; the UID written before is served again.
    http = st.free_port()
    procs = [Store(tmp, "receive", ["receive", "-root=" + root, "-pkt-bind=" + sock, "-pkt-socket-mode=0600"]),
             Store(tmp, "janitor", ["janitor", "-root=" + root, "-cleanup-interval=1s"]),
             Store(tmp, "http", ["http", "-root=" + root, "-http-bind=127.0.0.1:%d" % http])]
    try:
        st.wait_for(lambda: "Packet socket listening" in procs[0].text(), 30, "the receiver")
        st.wait_for(lambda: st.get(url.replace(url.split("/")[2], "127.0.0.1:%d" % http)) == (200, want), 90,
                    "the UID served by the separate http")
        st.wait_for(lambda: holds_day_database(procs[2].proc.pid, root), 60, "the separate http's day database")
        search_beside(root, uid, want, procs[2].proc.pid)
        refused(tmp, "receive3", ["receive", "-root=" + root, "-pkt-bind=" + os.path.join(root, "e.sock")],
                "receiver", procs[0].proc.pid, root)
        refused(tmp, "janitor3", ["janitor", "-root=" + root], "janitor", procs[1].proc.pid, root)
        refused(tmp, "http3", ["http", "-root=" + root, "-http-bind=127.0.0.1:%d" % st.free_port()],
                "UID indexer", procs[2].proc.pid, root)
        assert all(p.alive() for p in procs), [p.text()[-1000:] for p in procs]
    finally:
        for p in procs:
            p.proc.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.proc.kill()
                raise

    # With autoshard each mount point below the root holds the roles, so a
    # process given one of them as its root meets the same locks.
    shards = os.path.join(tmp, "shards")
    for d in ("DATA-0", "DATA-1"):
        os.makedirs(os.path.join(shards, d))
    jan = Store(tmp, "janitor-auto", ["janitor", "-root=" + shards, "-autoshard", "-cleanup-interval=1s"])
    try:
        st.wait_for(lambda: "Running janitor" in jan.text(), 30, "the autoshard janitor")
        for d in ("DATA-0", "DATA-1"):
            with open(os.path.join(shards, d, "skerrow", "janitor.lock")) as f:
                assert f.read() == "%d\n" % jan.proc.pid, d
        refused(tmp, "janitor-auto2", ["janitor", "-root=" + shards, "-autoshard"], "janitor", jan.proc.pid,
                os.path.join(shards, "DATA-0", "skerrow"))
        refused(tmp, "janitor-shard", ["janitor", "-root=" + os.path.join(shards, "DATA-1", "skerrow")],
                "janitor", jan.proc.pid, os.path.join(shards, "DATA-1", "skerrow"))
        assert jan.alive()
    finally:
        jan.proc.kill()
        jan.proc.wait(timeout=30)

    # Two of one role started in the same instant: one keeps it.
    for rnd, (role, make) in enumerate([
            ("receiver", lambda i: ["receive", "-root=" + root, "-pkt-bind=" + os.path.join(root, "s%d.sock" % i),
                                    "-pkt-socket-mode=0600"]),
            ("janitor", lambda i: ["janitor", "-root=" + root, "-cleanup-interval=1s"]),
            ("UID indexer", lambda i: ["http", "-root=" + root, "-http-bind=127.0.0.1:%d" % st.free_port()])] * 2):
        at = time.time() + 1.0
        pair = [Store(tmp, "pair%d-%d" % (rnd, i), make(i), at) for i in range(2)]
        try:
            st.wait_for(lambda: any(not p.alive() for p in pair), 30, "one of two %ss to give up" % role)
            lost = [p for p in pair if not p.alive()]
            assert len(lost) == 1, (role, [p.text()[-1000:] for p in pair])
            kept = pair[1 - pair.index(lost[0])]
            assert lost[0].proc.returncode == 1 and ("pid %d holds" % kept.proc.pid) in fatal(lost[0].text()), \
                (role, lost[0].text()[-1000:])
        finally:
            for p in pair:
                if p.alive():
                    p.proc.send_signal(signal.SIGTERM)
                    p.proc.wait(timeout=30)


# ---- two starts at once

def simultaneous(tmp):
    shapes = ["socket and ports", "socket only", "ports only", "root only"]
    for rnd in range(int(os.environ.get("STARTUP_ROUNDS", "20"))):
        shape = shapes[rnd % len(shapes)]
        base = os.path.join(tmp, "round%d" % rnd)
        root = os.path.join(base, "data")
        os.makedirs(root)
        socks = [os.path.join(root, "skerry.sock")] * 2
        http, prom = [st.free_port()] * 2, [st.free_port()] * 2
        if shape == "socket only":
            http, prom = [st.free_port(), st.free_port()], [st.free_port(), st.free_port()]
        if shape in ("ports only", "root only"):
            socks = [os.path.join(root, "a.sock"), os.path.join(root, "b.sock")]
        if shape == "root only":
            http, prom = [st.free_port(), st.free_port()], [st.free_port(), st.free_port()]
        argvs = [args(root, socks[i], http[i], prom[i]) for i in range(2)]
        at = time.time() + 1.0
        stores = [Store(base, "store%d" % i, argvs[i], at) for i in range(2)]
        try:
            st.wait_for(lambda: any(not s.alive() for s in stores), 30, "one of the two to give up (%s)" % shape)

            # Settled once the other has every task started (it took all it
            # needs before it started any), or has given up as well.
            def settled():
                alive = [s for s in stores if s.alive()]
                return not alive or (len(alive) == 1 and all(
                    started in alive[0].text() for started in ("Packet socket listening", "HTTP API Listening",
                                                               "Starting packet writer")))
            st.wait_for(settled, 60, "the survivor's tasks started (%s)" % shape)
            alive = [s for s in stores if s.alive()]
            assert len(alive) == 1, (shape, [s.text()[-2000:] for s in stores])
            winner = stores.index(alive[0])
            lost = stores[1 - winner]
            assert lost.proc.returncode == 1, (shape, lost.text())
            fatal(lost.text())
            # The survivor takes records and serves.
            c = st.connect(socks[winner], time.time() + 10)
            c.close()
            status, _ = st.get("http://127.0.0.1:%d/ui/" % http[winner])
            assert status == 200, (shape, status)
            assert alive[0].alive()
        finally:
            for s in stores:
                rc, err = s.stop()
                assert rc == 1, (shape, err[-2000:])
        print("round %d (%s): store%d ran" % (rnd, shape, winner), flush=True)


if __name__ == "__main__":
    st.run_scenario(globals(), sys.argv[3])
