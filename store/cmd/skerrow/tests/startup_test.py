#!/usr/bin/python3
"""Stores that cannot all run, as real processes, one scenario per run:

  loser         a second allinone on the first one's root, with a socket
                and an HTTP port of its own but the first one's metrics
                port, exits with status 1 and leaves the root exactly as it
                found it (the day databases' RocksDB LOG files included);
                the first one goes on serving.
  simultaneous  two allinone started in the same instant, sharing their
                socket, their ports or both: exactly one keeps running and
                serves, the other exits with status 1; several rounds.

Usage: startup_test.py SKERROW TESTSEND SCENARIO"""
import glob
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import runmodes_test as rt  # noqa: E402  (free_port, frame, connect, get, wait_for, stop)

SKERROW = rt.SKERROW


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
            return rt.stop(self.proc, self.log)
        return self.proc.returncode, self.text()


def tree(root):
    """Every entry below the root: directories by name, everything else with
    its kind, size and modification time."""
    out = {}
    for d, dirs, names in os.walk(root):
        for n in dirs:
            out[os.path.relpath(os.path.join(d, n), root)] = "dir"
        for n in names:
            st = os.lstat(os.path.join(d, n))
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
    http, prom = rt.free_port(), rt.free_port()
    first = Store(tmp, "first", args(root, sock, http, prom))
    try:
        uid = "CLoser0001xy"
        pkts = [(1700000000 + i, i, bytes([65 + i]) * 300) for i in range(4)]
        c = rt.connect(sock, time.time() + 30)
        c.sendall(rt.frame(uid, pkts))
        # Filler rotates the segments, so the janitor sorts their indexes
        # and the finder opens the day's UID database.
        for i in range(300):
            c.sendall(rt.frame("Cfill%03dxx" % i, [(1700000100 + i, 0, bytes([i % 251]) * 400)]))
        c.close()
        want = rt.HEADER + b"".join(rt.pcap_record(p) for p in pkts)
        url = "http://127.0.0.1:%d/skerry/v2/%s.pcap" % (http, uid)
        rt.wait_for(lambda: rt.get(url) == (200, want), 90, "the UID over HTTP")
        rt.wait_for(lambda: glob.glob(os.path.join(root, "*", "day.index.pdb", "CURRENT")), 60,
                    "the day's UID database")
        before = quiet_tree(root)

        second = Store(tmp, "second", args(root, os.path.join(root, "second.sock"), rt.free_port(), prom))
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
        assert rt.get(url) == (200, want)
    finally:
        rc, err = first.stop()
    assert rc == 1, err[-3000:]


# ---- two starts at once

def simultaneous(tmp):
    shapes = ["socket and ports", "socket only", "ports only"]
    for rnd in range(int(os.environ.get("STARTUP_ROUNDS", "18"))):
        shape = shapes[rnd % len(shapes)]
        base = os.path.join(tmp, "round%d" % rnd)
        root = os.path.join(base, "data")
        os.makedirs(root)
        socks = [os.path.join(root, "skerry.sock")] * 2
        http, prom = [rt.free_port()] * 2, [rt.free_port()] * 2
        if shape == "socket only":
            http, prom = [rt.free_port(), rt.free_port()], [rt.free_port(), rt.free_port()]
        if shape == "ports only":
            socks = [os.path.join(root, "a.sock"), os.path.join(root, "b.sock")]
        argvs = [args(root, socks[i], http[i], prom[i]) for i in range(2)]
        at = time.time() + 1.0
        stores = [Store(base, "store%d" % i, argvs[i], at) for i in range(2)]
        try:
            rt.wait_for(lambda: any(not s.alive() for s in stores), 30, "one of the two to give up (%s)" % shape)
            time.sleep(2)  # the survivor's tasks have all started by now
            alive = [s for s in stores if s.alive()]
            assert len(alive) == 1, (shape, [s.text()[-2000:] for s in stores])
            winner = stores.index(alive[0])
            lost = stores[1 - winner]
            assert lost.proc.returncode == 1, (shape, lost.text())
            fatal(lost.text())
            # The survivor takes records and serves.
            c = rt.connect(socks[winner], time.time() + 10)
            c.close()
            status, _ = rt.get("http://127.0.0.1:%d/ui/" % http[winner])
            assert status == 200, (shape, status)
            assert alive[0].alive()
        finally:
            for s in stores:
                rc, err = s.stop()
                assert rc == 1, (shape, err[-2000:])
        print("round %d (%s): store%d ran" % (rnd, shape, winner), flush=True)


if __name__ == "__main__":
    rt.run_scenario(globals(), sys.argv[3])
