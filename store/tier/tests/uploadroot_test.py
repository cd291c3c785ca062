#!/usr/bin/python3
"""The packet socket inside the data root, as the README lays it out and
`make run` runs it: `allinone -os-bucket` and `upload` on that root ship
every finished segment (archive and `.uids` index) and keep running,
rather than failing on the socket.

    uploadroot_test.py <skerrow> <testsend>
"""
import glob
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../cmd/skerrow/tests"))
import runmodes_test as rt  # noqa: E402  (frame, connect, free_port, wait_for, run_scenario)

SKERROW = rt.SKERROW


def text(path):
    with open(path, errors="replace") as f:
        return f.read()


def start(tmp, name, argv):
    log = os.path.join(tmp, name + ".log")
    with open(log, "w") as errf:
        return subprocess.Popen([SKERROW] + argv, stderr=errf), log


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


def uploadroot(tmp):
    root = os.path.join(tmp, "data")
    os.makedirs(root)
    sock = os.path.join(root, "skerry.sock")

    # Segments to ship: filler rotates them, the janitor sorts them.
    proc, log = start(tmp, "fill", store_args(root, sock, rt.free_port()))
    try:
        c = rt.connect(sock, time.time() + 30)
        for i in range(300):
            c.sendall(rt.frame("Croot%03dxxx" % i, [(1700000000 + i, 0, bytes([i % 251]) * 400)]))
        c.close()
        rt.wait_for(lambda: len(sorted_segments(root)) >= 3, 90, "sorted segments")
    finally:
        rt.stop(proc, log)

    # allinone uploading, its socket in the root: its first pass ships
    # what is sorted, the next passes the rest.
    bucket_a = os.path.join(tmp, "bucketA")
    proc, log = start(tmp, "allinone", store_args(root, sock, rt.free_port(),
                                                  ["-os-impl", "local", "-os-bucket", bucket_a,
                                                   "-os-path", "sensor1"]))
    try:
        rt.wait_for(lambda: os.path.exists(sock), 30, "the socket")
        rt.wait_for(lambda: segments(root) and shipped(root, bucket_a, "sensor1") == segments(root), 90,
                "every segment in bucket A")
        assert proc.poll() is None, text(log)[-3000:]
        err = text(log)
        for bad in ("Upload failed", "Failed to read dir", "Failed to upload"):
            assert bad not in err, (bad, err[-3000:])
    finally:
        rt.stop(proc, log)

    # `upload` beside a live socket in the root (a receiver's).
    holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    holder.bind(sock)
    holder.listen(1)
    bucket_b = os.path.join(tmp, "bucketB")
    proc, log = start(tmp, "upload", ["upload", "-root", root, "-os-impl", "local",
                                      "-os-bucket", bucket_b, "-os-path", "sensor2"])
    try:
        rt.wait_for(lambda: shipped(root, bucket_b, "sensor2") == segments(root) or proc.poll() is not None,
                90, "every segment in bucket B")
        assert proc.poll() is None, (proc.returncode, text(log)[-3000:])
        assert "Failed" not in text(log), text(log)[-3000:]
    finally:
        rt.stop(proc, log)
        holder.close()
    assert os.path.exists(os.path.join(bucket_b, "sensors", "sensor2.json"))


if __name__ == "__main__":
    rt.run_scenario(globals(), "uploadroot")
