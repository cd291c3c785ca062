#!/usr/bin/python3
"""The run modes as real processes on free local ports: `allinone` takes
records, serves a UID over HTTP, publishes /metrics, ends on SIGTERM with
status 1 and the "exiting main" line, and starts again on the same root and
socket; `tryout` counts what it would write and writes nothing; `janitor`
prints its settings and runs until stopped."""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests"))
from storetest import HEADER, connect, frame, free_port, get, pcap_record, stop, wait_for  # noqa: E402

SKERROW, TESTSEND = sys.argv[1], sys.argv[2]


def allinone_round(tmp, root, sock, uid, packets, run):
    http, prom = free_port(), free_port()
    log = os.path.join(tmp, "allinone-%d.log" % run)
    with open(log, "w") as errf:
        proc = subprocess.Popen([SKERROW, "allinone", "-root=" + root, "-pkt-bind=" + sock,
                                 "-pkt-socket-mode=0600", "-http-bind=127.0.0.1:%d" % http,
                                 "-prometheus-enable", "-prometheus-bind=127.0.0.1:%d" % prom,
                                 "-segment-bytes=20000", "-writer-buffer-size=4096",
                                 "-cleanup-interval=1s"], stderr=errf)
    try:
        if packets:
            c = connect(sock, time.time() + 20)
            c.sendall(frame(uid, packets))
            # Filler for other UIDs rotates the segments, so the janitor
            # sorts the index and the finder takes it into the UID database.
            for i in range(300):
                c.sendall(frame("Cfill%03dxx" % i, [(1700000100 + i, 0, bytes([i % 251]) * 400)]))
            c.close()
        want = HEADER + b"".join(pcap_record(p) for p in all_packets[uid])
        url = "http://127.0.0.1:%d/skerry/v2/%s.pcap" % (http, uid)
        body = wait_for(lambda: (lambda r: r[1] if r[0] == 200 and r[1] == want else None)(get(url)),
                        90, "the UID over HTTP")
        assert body == want
        metrics = wait_for(lambda: (lambda r: r[1].decode() if r[0] == 200 and
                                    b"skerrow_stored_files_size_mb{" in r[1] else None)(
            get("http://127.0.0.1:%d/metrics" % prom)), 30, "the disk gauges")
        names = ["skerrow_bytes_read", "skerrow_dropped_records_count",
                 'skerrow_disk_total_mb{disk_mountpoint="%s"}' % root]
        if packets:
            names.append('skerrow_bytes_written{file_type="pcap"}')
        for name in names:
            assert name in metrics, (name, metrics[:2000])
    finally:
        rc, err = stop(proc, log)
    assert rc == 1, (rc, err[-3000:])
    lines = err.splitlines()
    fatal = [l for l in lines if " FTL " in l]
    assert fatal and "exiting main" in fatal[-1] and "Signal received, exiting" in fatal[-1], err[-3000:]
    assert any("allinone exiting" in l for l in lines), err[-3000:]
    return err


all_packets = {}


def allinone(tmp):
    root, sock = os.path.join(tmp, "data"), os.path.join(tmp, "pkt.sock")
    uid = "CAllInOne1xyz"
    packets = [(1700000000 + i, i, bytes([65 + i]) * (100 + i)) for i in range(5)]
    all_packets[uid] = packets
    allinone_round(tmp, root, sock, uid, packets, 1)
    # Again on the same root and socket: the UID written before is served.
    allinone_round(tmp, root, sock, uid, [], 2)


def tryout(tmp):
    root, sock = os.path.join(tmp, "dry"), os.path.join(tmp, "dry.sock")
    prom = free_port()
    log = os.path.join(tmp, "tryout.log")
    with open(log, "w") as errf:
        proc = subprocess.Popen([SKERROW, "tryout", "-root=" + root, "-pkt-bind=" + sock,
                                 "-pkt-socket-mode=0600", "-prometheus-enable",
                                 "-prometheus-bind=127.0.0.1:%d" % prom], stderr=errf)
    try:
        c = connect(sock, time.time() + 20)
        sizes = [60, 1514, 300]
        for i, n in enumerate(sizes):
            c.sendall(frame("CTry%02dabcd" % i, [(1700000000, 0, b"x" * n)]))
        c.close()
        # The documented test sender feeds the same socket.
        out = subprocess.run([TESTSEND, "-s", sock, "-u", "CTrySend01", "-n", "3", "-b", "100"],
                             capture_output=True, text=True, timeout=20)
        assert out.returncode == 0 and out.stdout == "CTrySend01\n", out
        want = 24 + sum(16 + n for n in sizes) + 3 * (16 + 100)
        wait_for(lambda: 'skerrow_bytes_written{file_type="pcap"} %d' % want in
                 get("http://127.0.0.1:%d/metrics" % prom)[1].decode(), 30, "the try-out count")
    finally:
        rc, err = stop(proc, log)
    assert rc == 1, (rc, err[-2000:])
    fatal = [l for l in err.splitlines() if " FTL " in l]
    assert fatal and "exiting main" in fatal[-1] and "signal received, exiting" in fatal[-1], err[-2000:]
    assert "tryout exiting" in err
    assert not os.path.exists(root), os.listdir(root)


def janitor(tmp):
    root = os.path.join(tmp, "jan")
    os.makedirs(root)
    log = os.path.join(tmp, "janitor.log")
    with open(log, "w") as errf:
        proc = subprocess.Popen([SKERROW, "janitor", "-root=" + root, "-cleanup-interval=1s"], stderr=errf)
    try:
        wait_for(lambda: os.path.isdir(os.path.join(root, "notifier", "optimized")), 20, "the queue")
        time.sleep(0.5)
        assert proc.poll() is None
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=20)
    with open(log) as f:
        assert "Running janitor with cfg {Root:%s " % root in f.read()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        allinone(tmp)
        tryout(tmp)
        janitor(tmp)
    print("ok")


if __name__ == "__main__":
    main()
