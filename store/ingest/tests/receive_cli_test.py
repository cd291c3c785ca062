#!/usr/bin/python3
"""`skerrow receive` as a process: several clients send framed records cut
from a real capture; after SIGTERM every segment opens in tshark and capinfos
and each UID's index runs hold exactly the packets sent for it."""
import os
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
from storetest import connect  # noqa: E402

SKERROW, CAPTURE = sys.argv[1], sys.argv[2]


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\xd4\xc3\xb2\xa1", "little-endian microsecond pcap expected"
    pos, out = 24, []
    while pos + 16 <= len(data):
        sec, usec, caplen, wirelen = struct.unpack_from("<IIII", data, pos)
        out.append((sec, usec, wirelen, data[pos + 16:pos + 16 + caplen]))
        pos += 16 + caplen
    return out


def frame(uid, pkts):
    payload = b"".join(struct.pack("<QQII", s, u, len(d), w) + d for s, u, w, d in pkts)
    return struct.pack("<4sIII32s", b"rull", 48 + len(payload), 0, len(pkts),
                       uid.encode()) + payload


def pcap_record(p):
    s, u, w, d = p
    return struct.pack("<IIII", s, u, len(d), max(w, len(d))) + d


def refuses_a_file_at_the_socket_path():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "not-a-socket")
        with open(path, "w") as f:
            f.write("keep")
        p = subprocess.run([SKERROW, "receive", "-root=" + tmp, "-pkt-bind=" + path],
                           capture_output=True, text=True, timeout=20)
        assert p.returncode == 1, p
        assert "listen error: %s exists and is not a socket; not removing it" % path in p.stderr, p.stderr
        with open(path) as f:
            assert f.read() == "keep"


def main():
    refuses_a_file_at_the_socket_path()
    capture = read_pcap(CAPTURE)
    with tempfile.TemporaryDirectory() as tmp:
        root, sock = os.path.join(tmp, "data"), os.path.join(tmp, "sock")
        proc = subprocess.Popen([SKERROW, "receive", "-root=" + root, "-pkt-bind=" + sock,
                                 "-num-writers=2", "-segment-bytes=200000"],
                                stderr=subprocess.PIPE)
        try:
            uids = ["CLI%02dx%s" % (i, "abcdefghij"[i % 10] * 8) for i in range(12)]
            plans = {c: [] for c in range(3)}
            expected = {u: b"" for u in uids}
            total = 0
            for rnd in range(4):
                j = 0
                while j < len(capture):
                    k = min(len(capture) - j, 1 + j % 3)
                    uid = uids[(j + rnd) % len(uids)]
                    pkts = [(s + rnd * 7200, u, w, d) for s, u, w, d in capture[j:j + k]]
                    expected[uid] += b"".join(pcap_record(p) for p in pkts)
                    plans[uids.index(uid) % 3].append(frame(uid, pkts))
                    total += k
                    j += k
            deadline = time.time() + 10
            errors = []

            def send(c):
                try:
                    s = connect(sock, deadline)
                    for rec in plans[c]:
                        s.sendall(rec)
                    s.close()
                except OSError as e:
                    errors.append(e)
            threads = [threading.Thread(target=send, args=(c,)) for c in plans]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert not errors, errors
            mode = stat.S_IMODE(os.lstat(sock).st_mode)
            assert mode == 0o660, oct(mode)
            # At once: a stop takes every connection already made and reads
            # it to its end, whether or not the store had started on it.
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
        log = proc.stderr.read().decode()
        assert rc == 0, "exit status %d\n%s" % (rc, log)
        assert "Records not written at stop" not in log, log
        assert not os.path.exists(sock), "socket file left behind"

        segments, markers = [], []
        for d, _, files in os.walk(root):
            segments += [os.path.join(d, f) for f in files if f.endswith(".pcap")]
            markers += [f for f in files if f.endswith(".opened")]
        assert not markers, markers
        assert len(segments) >= 4, segments
        segments.sort()
        counted = 0
        for seg in segments:
            out = subprocess.run(["tshark", "-n", "-r", seg, "-T", "fields", "-e", "tcp.srcport"],
                                 capture_output=True, text=True)
            assert out.returncode == 0, out.stderr
            counted += len(out.stdout.splitlines())
        assert counted == total, (counted, total)
        info = subprocess.run(["capinfos", "-T", "-r", "-c"] + segments,
                              capture_output=True, text=True, check=True).stdout
        assert sum(int(line.split("\t")[-1]) for line in info.splitlines()) == total, info

        got = {u: b"" for u in uids}
        for seg in segments:
            with open(seg, "rb") as f:
                body = f.read()
            with open(seg + ".index", "rb") as f:
                idx = f.read()
            assert len(idx) % 40 == 0
            for pos in range(0, len(idx), 40):
                uid, off, length = struct.unpack_from("<32sII", idx, pos)
                got[uid.rstrip(b"\0").decode()] += body[off:off + length]
        for u in uids:
            assert got[u] == expected[u], "%s: %d bytes, want %d" % (u, len(got[u]), len(expected[u]))
    print("ok: %d packets in %d segments" % (total, len(segments)))


if __name__ == "__main__":
    main()
