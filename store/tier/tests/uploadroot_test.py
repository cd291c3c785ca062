#!/usr/bin/python3
"""Uploads as real processes, one scenario per run:

  uploadroot  the packet socket inside the data root, as store/README.md lays
              it out and `make run` runs it: `allinone -os-bucket` and
              `upload` on that root ship every finished segment (archive
              and `.uids` index) and keep running, rather than failing on
              the socket.
  deadtemps   `upload` killed with -9 while it writes into a local bucket
              leaves a temporary object; the next `upload` removes it, and
              every other dead one in the directories it writes to, but not
              one that a live writer holds.

    uploadroot_test.py <skerrow> <testsend> [scenario]
"""
import fcntl
import glob
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
import storetest as st  # noqa: E402

SKERROW = sys.argv[1]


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
    proc, log = start(tmp, "fill", store_args(root, sock, st.free_port()))
    try:
        c = st.connect(sock, time.time() + 30)
        for i in range(300):
            c.sendall(st.frame("Croot%03dxxx" % i, [(1700000000 + i, 0, bytes([i % 251]) * 400)]))
        c.close()
        st.wait_for(lambda: len(sorted_segments(root)) >= 3, 90, "sorted segments")
    finally:
        st.stop(proc, log)

    # allinone uploading, its socket in the root: its first pass ships
    # what is sorted, the next passes the rest.
    bucket_a = os.path.join(tmp, "bucketA")
    proc, log = start(tmp, "allinone", store_args(root, sock, st.free_port(),
                                                  ["-os-impl", "local", "-os-bucket", bucket_a,
                                                   "-os-path", "sensor1"]))
    try:
        st.wait_for(lambda: os.path.exists(sock), 30, "the socket")
        st.wait_for(lambda: segments(root) and shipped(root, bucket_a, "sensor1") == segments(root), 90,
                "every segment in bucket A")
        assert proc.poll() is None, st.text(log)[-3000:]
        err = st.text(log)
        for bad in ("Upload failed", "Failed to read dir", "Failed to upload"):
            assert bad not in err, (bad, err[-3000:])
    finally:
        st.stop(proc, log)

    # `upload` beside a live socket in the root (a receiver's).
    holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    holder.bind(sock)
    holder.listen(1)
    bucket_b = os.path.join(tmp, "bucketB")
    proc, log = start(tmp, "upload", ["upload", "-root", root, "-os-impl", "local",
                                      "-os-bucket", bucket_b, "-os-path", "sensor2"])
    try:
        st.wait_for(lambda: shipped(root, bucket_b, "sensor2") == segments(root) or proc.poll() is not None,
                90, "every segment in bucket B")
        assert proc.poll() is None, (proc.returncode, st.text(log)[-3000:])
        assert "Failed" not in st.text(log), st.text(log)[-3000:]
    finally:
        st.stop(proc, log)
        holder.close()
    assert os.path.exists(os.path.join(bucket_b, "sensors", "sensor2.json"))


def temporaries(d):
    return sorted(n for n in os.listdir(d) if ".tmp-" in n) if os.path.isdir(d) else []


def deadtemps(tmp):
    root = os.path.join(tmp, "data")
    os.makedirs(root)
    sock = os.path.join(root, "skerry.sock")
    proc, log = start(tmp, "fill", store_args(root, sock, st.free_port()) + ["-segment-bytes=3000000"])
    try:
        c = st.connect(sock, time.time() + 30)
        for i in range(6000):  # hard to compress, so archiving takes a while
            c.sendall(st.frame("Cdead%03dxxx" % (i % 500), [(1700000000 + i, 0, os.urandom(4000))]))
        c.close()
        st.wait_for(lambda: len(sorted_segments(root)) >= 6, 120, "sorted segments")
    finally:
        st.stop(proc, log)
    [day] = sorted({os.path.basename(os.path.dirname(s)) for s in segments(root)})
    bucket = os.path.join(tmp, "bucket")
    dest = os.path.join(bucket, "sensor3", day)
    os.makedirs(dest)

    # Left by a writer that was killed while it held its temporary.
    dead = os.path.join(dest, "gone.pcap.zip.tmp-deadbeef01")
    writer = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys, time\n"
                               "fd = os.open(sys.argv[1], os.O_CREAT | os.O_RDWR)\n"
                               "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\ntime.sleep(600)\n",
                               dead], stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "held\n"
    writer.kill()
    writer.wait(timeout=30)
    # Held by a writer that lives (another sensor's upload, say).
    live = os.path.join(dest, "other.pcap.zip.tmp-livelive01")
    held = os.open(live, os.O_CREAT | os.O_RDWR)
    fcntl.flock(held, fcntl.LOCK_EX)

    argv = ["upload", "-root", root, "-os-impl", "local", "-os-bucket", bucket, "-os-path", "sensor3"]
    planted = {os.path.basename(dead), os.path.basename(live)}
    left = set()
    try:
        # kill -9 while an archive is being written, a few times.
        for rnd in range(4):
            if shipped(root, bucket, "sensor3") == sorted_segments(root):
                break
            proc, log = start(tmp, "upload-killed%d" % rnd, argv)
            deadline = time.time() + 60
            while time.time() < deadline and proc.poll() is None:
                if set(temporaries(dest)) - planted - left or \
                        shipped(root, bucket, "sensor3") == sorted_segments(root):
                    break
            proc.kill()
            proc.wait(timeout=30)
            left |= set(temporaries(dest)) - planted
        print("temporaries left by killed uploads: %s" % sorted(left), flush=True)

        # A killed run that got as far as placing an archive removed what was
        # dead before it; the complete run removes everything dead still here.
        dead_now = sorted(set(temporaries(dest)) - {os.path.basename(live)})
        logs = [st.text(os.path.join(tmp, "upload-killed%d.log" % r)) for r in range(4)
                if os.path.exists(os.path.join(tmp, "upload-killed%d.log" % r))]
        proc, log = start(tmp, "upload", argv)
        try:
            st.wait_for(lambda: shipped(root, bucket, "sensor3") == sorted_segments(root) or proc.poll() is not None,
                        120, "every sorted segment in the bucket")
            st.wait_for(lambda: temporaries(dest) == [os.path.basename(live)] or proc.poll() is not None, 60,
                        "the dead temporaries removed")
            assert proc.poll() is None, (proc.returncode, st.text(log)[-3000:])
        finally:
            st.stop(proc, log)
        err = st.text(log)
        for gone in dead_now:
            assert "Removed the temporary of an upload that died: %s" % os.path.join(dest, gone) in err, \
                (gone, err[-3000:])
        assert any("Removed the temporary of an upload that died: %s" % dead in t for t in logs + [err])
        assert temporaries(dest) == [os.path.basename(live)], temporaries(dest)
    finally:
        os.close(held)


if __name__ == "__main__":
    st.run_scenario(globals(), sys.argv[3] if len(sys.argv) > 3 else "uploadroot")
