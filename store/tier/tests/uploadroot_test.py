#!/usr/bin/python3
"""The packet socket inside the data root, as the README lays it out and
`make run` runs it: `allinone -os-bucket` and `upload` on that root ship
every finished segment (archive and `.uids` index) and keep running,
rather than failing on the socket.

    uploadroot_test.py <skerrow>
"""
import glob
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKERROW = sys.argv[1]


def frame(uid, pkts):
    payload = b"".join(struct.pack("<QQII", s, u, len(d), len(d)) + d for s, u, d in pkts)
    return struct.pack("<4sIII32s", b"rull", 48 + len(payload), 0, len(pkts), uid.encode()) + payload


def text(path):
    with open(path, errors="replace") as f:
        return f.read()


def wait_for(fn, seconds, what, log=None):
    deadline = time.time() + seconds
    while True:
        v = fn()
        if v:
            return v
        if time.time() > deadline:
            tail = ("\n--- %s:\n%s" % (log, text(log)[-4000:])) if log else ""
            raise AssertionError("timed out waiting for " + what + tail)
        time.sleep(0.2)


def connect(path, deadline):
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(tmp, name, argv):
    log = os.path.join(tmp, name + ".log")
    with open(log, "w") as errf:
        return subprocess.Popen([SKERROW] + argv, stderr=errf), log


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise


def segments(root):
    return sorted(glob.glob(os.path.join(root, "20*", "*.pcap")))


def sorted_segments(root):
    return [s for s in segments(root) if os.path.exists(s + ".index.optimized")]


def shipped(root, bucket, path):
    """The segments below the root whose archive and index are in the bucket."""
    out = []
    for s in segments(root):
        key = os.path.join(bucket, path, os.path.basename(os.path.dirname(s)), os.path.basename(s) + ".zip")
        if os.path.exists(key) and os.path.exists(key + ".uids"):
            out.append(s)
    return out


def store_args(root, sock, http, extra=()):
    return ["allinone", "-root=" + root, "-pkt-bind=" + sock, "-pkt-socket-mode=0600",
            "-http-bind=127.0.0.1:%d" % http, "-segment-bytes=20000", "-writer-buffer-size=4096",
            "-cleanup-interval=1s"] + list(extra)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "data")
        os.makedirs(root)
        sock = os.path.join(root, "skerry.sock")

        # Segments to ship: filler rotates them, the janitor sorts them.
        proc, log = start(tmp, "fill", store_args(root, sock, free_port()))
        try:
            c = connect(sock, time.time() + 30)
            for i in range(300):
                c.sendall(frame("Croot%03dxxx" % i, [(1700000000 + i, 0, bytes([i % 251]) * 400)]))
            c.close()
            wait_for(lambda: len(sorted_segments(root)) >= 3, 90, "sorted segments", log)
        finally:
            stop(proc)

        # allinone uploading, its socket in the root: its first pass ships
        # what is sorted, the next passes the rest.
        bucket_a = os.path.join(tmp, "bucketA")
        proc, log = start(tmp, "allinone", store_args(root, sock, free_port(),
                                                      ["-os-impl", "local", "-os-bucket", bucket_a,
                                                       "-os-path", "sensor1"]))
        try:
            wait_for(lambda: os.path.exists(sock), 30, "the socket", log)
            wait_for(lambda: segments(root) and shipped(root, bucket_a, "sensor1") == segments(root), 90,
                     "every segment in bucket A", log)
            assert proc.poll() is None, text(log)[-3000:]
            err = text(log)
            for bad in ("Upload failed", "Failed to read dir", "Failed to upload"):
                assert bad not in err, (bad, err[-3000:])
        finally:
            stop(proc)

        # `upload` beside a live socket in the root (a receiver's).
        holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        holder.bind(sock)
        holder.listen(1)
        bucket_b = os.path.join(tmp, "bucketB")
        proc, log = start(tmp, "upload", ["upload", "-root", root, "-os-impl", "local",
                                          "-os-bucket", bucket_b, "-os-path", "sensor2"])
        try:
            wait_for(lambda: shipped(root, bucket_b, "sensor2") == segments(root) or proc.poll() is not None,
                     90, "every segment in bucket B", log)
            assert proc.poll() is None, (proc.returncode, text(log)[-3000:])
            assert "Failed" not in text(log), text(log)[-3000:]
        finally:
            stop(proc)
            holder.close()
        assert os.path.exists(os.path.join(bucket_b, "sensors", "sensor2.json"))
    print("ok")


if __name__ == "__main__":
    main()
