#!/usr/bin/python3
"""`skerrow receive` on a file system that fills up, a real one: a small
tmpfs in a mount namespace of its own (root only; elsewhere the test is
skipped with a message). A sender keeps sending while the disk fills, the
writer stops taking records, room appears, the writer takes them again;
every record counts once, as written or dropped, every written record is
in an index and its bytes in its segment, and no segment stays that no
index names anything of, neither after the run nor after the next start.

usage: full_disk_test.py <skerrow>   (plain segments, then compressed ones)"""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
PAYLOAD = 928  # one packet per record: a record of 1,000 bytes
PCAP_RECORD = 16 + PAYLOAD


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


def wait_for(pattern, deadline, log):
    while time.monotonic() < deadline:
        with open(log, errors="replace") as f:
            if re.search(pattern, f.read()):
                return
        time.sleep(0.05)
    with open(log, errors="replace") as f:
        sys.exit("no %r within the deadline:\n%s" % (pattern, f.read()[-4000:]))


class Sender:
    """One connection sending records of 16 UIDs until stopped."""

    def __init__(self, sock):
        self.noise = os.urandom(1 << 20)
        self.sent = 0
        self.stopping = False
        self.conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.conn.connect(sock)
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def record(self, i):
        o = (i * 7919) % (len(self.noise) - PAYLOAD)
        uid = ("CFULL%c%02d" % (chr(65 + i % 4), i % 16)).encode()
        return (struct.pack("<4sIII32s", b"rull", 48 + 24 + PAYLOAD, 0, 1, uid) +
                struct.pack("<QQII", 1700000000 + i // 1000, i % 1000000, PAYLOAD, PAYLOAD) +
                self.noise[o:o + PAYLOAD])

    def run(self):
        while not self.stopping:
            self.conn.sendall(self.record(self.sent))
            self.sent += 1
            if self.sent % 50 == 0:
                time.sleep(0.001)

    def send_more(self, n):
        target = self.sent + n
        while self.sent < target:
            time.sleep(0.01)

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.conn.close()


def pcap_records(data):
    """Offsets of the PCAP records of a segment's uncompressed stream."""
    pos, out = 24, set()
    while pos + 16 <= len(data):
        out.add(pos)
        pos += 16 + struct.unpack_from("<I", data, pos + 8)[0]
    return out


def check_store(skerrow, root, s2):
    """Written records' bytes as the indexes name them; fails on a segment
    no index names anything of, or on a run that is not whole records."""
    indexed = 0
    for day, _, files in os.walk(root):
        assert not [f for f in files if f.endswith(".opened")], files
        for f in files:
            if not f.endswith(".pcap.s2" if s2 else ".pcap"):
                continue
            seg = os.path.join(day, f)
            for name in (seg, seg + ".index"):
                st = os.stat(name)
                # Blocks allocated ahead are given back at the close.
                assert st.st_blocks * 512 <= st.st_size + (64 << 10), (name, st.st_blocks, st.st_size)
            with open(seg + ".index", "rb") as fi:
                idx = fi.read()
            assert len(idx) >= 40 and len(idx) % 40 == 0, (seg, len(idx))
            out = subprocess.run([skerrow, "cat", seg], capture_output=True, check=True).stdout
            starts = pcap_records(out)
            for pos in range(0, len(idx), 40):
                _, off, length = struct.unpack_from("<32sII", idx, pos)
                assert off + length <= len(out), (seg, off, length, len(out))
                assert off in starts and length % PCAP_RECORD == 0, (seg, off, length)
                indexed += length // PCAP_RECORD
    return indexed


def run(skerrow, tmp, fs):
    mnt = os.path.join(tmp, "mnt-" + fs)
    os.makedirs(mnt)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", mnt], check=True)
    try:
        root = os.path.join(mnt, "data")
        os.makedirs(root)
        st = os.statvfs(mnt)
        filler = os.path.join(mnt, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (st.f_bavail * st.f_frsize - (6 << 20)))
        sock = os.path.join(tmp, fs + ".sock")
        log = os.path.join(tmp, fs + ".log")
        args = [skerrow, "receive", "-root", root, "-pkt-bind", sock, "-segment-bytes", "1000000",
                "-fs", fs, "-writer-buffer-size", "65536"]
        with open(log, "w") as err:
            proc = subprocess.Popen(args, stderr=err)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(sock):
                if time.monotonic() > deadline or proc.poll() is not None:
                    sys.exit("receive did not start")
                time.sleep(0.02)
            sender = Sender(sock)
            # The writer's first word of the full disk (it stops taking
            # records, or a write failed).
            wait_for(r"Disk full|failed", time.monotonic() + 60, log)
            os.unlink(filler)
            wait_for("Writer writing again", time.monotonic() + 60, log)
            sender.send_more(2000)
            sender.stop()
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        with open(log, errors="replace") as f:
            text = f.read()
        assert rc == 0, "exit status %d\n%s" % (rc, text[-4000:])
        assert "Written records lost" not in text, text[-4000:]
        assert "Records not written at stop" not in text, text[-4000:]
        m = re.search(r"Records dropped in all while writers could not write .*dropped=(\d+)", text)
        dropped = int(m.group(1)) if m else 0
        assert dropped > 0, "the disk never refused a record"
        written = sender.sent - dropped
        indexed = check_store(skerrow, root, fs == "s2")
        assert indexed == written, "%d records indexed, %d written (%d sent, %d dropped)" % (
            indexed, written, sender.sent, dropped)
        assert not os.path.exists(os.path.join(root, ".skerrow-room")), "the room outlived the run"

        # What a run that died on the full disk would leave, its marker
        # showing it: the next start removes it.
        day = sorted(d for d in os.listdir(root) if d[0].isdigit())[0]
        empty = os.path.join(root, day, "rull.%s_00:00:00.000_07.pcap" % day)
        for name in (empty, empty + ".index", empty + ".index.optimized", empty + ".index.opened"):
            open(name, "w").close()
        with open(log, "w") as err:
            proc = subprocess.Popen(args, stderr=err)
        deadline = time.monotonic() + 30
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.02)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0
        assert not [n for n in os.listdir(os.path.dirname(empty)) if n.startswith(os.path.basename(empty))]
        assert check_store(skerrow, root, fs == "s2") == written
        print("ok %s: %d sent, %d written and indexed, %d dropped" % (fs, sender.sent, written, dropped))
    finally:
        subprocess.run(["umount", "-l", mnt])


def main():
    skerrow = os.path.abspath(sys.argv[1])
    if os.environ.get("FULL_DISK_TEST_INSIDE") != "1":
        if os.geteuid() != 0:
            skip("mounting a small tmpfs needs root")
        env = dict(os.environ, FULL_DISK_TEST_INSIDE="1")
        try:
            p = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                                os.path.abspath(__file__), skerrow], env=env)
        except OSError as e:
            skip("no mount namespace: %s" % e)
        sys.exit(p.returncode)
    with tempfile.TemporaryDirectory() as tmp:
        probe = os.path.join(tmp, "probe")
        os.makedirs(probe)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", probe]).returncode != 0:
            skip("this machine refuses to mount a tmpfs")
        subprocess.run(["umount", probe], check=True)
        for fs in ("direct", "s2"):
            run(skerrow, tmp, fs)


if __name__ == "__main__":
    main()
