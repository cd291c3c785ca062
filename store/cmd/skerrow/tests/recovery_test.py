#!/usr/bin/python3
"""The store as a demanding operator runs it, one scenario per run:

  markers    kill -9 in the middle of intake leaves index markers that no
             writer holds; a restart removes them, the janitor sorts their
             indexes and the UIDs are served from the sorted copies; after a
             second kill the janitor alone frees the crashed segments under
             disk pressure.
  order      kill -9 right after an index buffer reached its file, the store
  order_dio  frozen first and its files read (through the page cache, with
  order_dio_s2  -io=direct, and with -io=direct -fs=s2): every index record
             names bytes its segment holds; the restart cuts the segment back
             to them and gives back the blocks allocated ahead, and every UID
             is served with exactly the records indexed at the kill.
  flushed    kill -9 after the 30 s flush tick has put a few records on disk,
  flushed_dio  far less than a buffer holds, the store frozen first and its
  flushed_dio_s2  files read (also with -io=direct, and -io=direct -fs=s2):
             the index names every record and the segment holds them, and
             after the restart every UID is served whole.
  fulldisk   a data root on a small tmpfs fed until full (root only): intake
             drops and counts while nothing can be written, the socket stays,
             and once the janitor has freed space intake resumes without a
             restart; nothing served is cut short. Each record is counted
             once, written or dropped; the drop lines count per writer and
             add up to the final total; failed retries leave no segment
             without an index and no empty queue item.
  second     a second allinone on the same socket refuses to start, names the
             path, and leaves the first one's socket and intake alone.
  stop       Ctrl-C of allinone under load logs no error for records still
             on their way and no metrics-server failure.
  drain      senders finish and close, SIGTERM at once (receive and
             allinone): every record sent is in the segments, and served
             whole after a restart; nothing is logged as not written.
  flood      records of 600 KB sent as fast as four connections can: the
             receiver's resident memory stays within a few hundred MB and
             falls back near where it started within seconds after.
  accept     a receiver out of file descriptors logs its accept errors at
             most once a second, with their count, and accepts again once
             descriptors are free.

Usage: recovery_test.py SKERROW TESTSEND SCENARIO"""
import os
import re
import resource
import signal
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests"))
import storetest as st  # noqa: E402

SKERROW = sys.argv[1]
SKIP = 77


def program_libraries():
    """The shared libraries of the program the command runs: bin/skerrow
    is a static launcher of ../libexec/skerrow, which holds the rest."""
    program = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(SKERROW))), "libexec", "skerrow")
    assert os.path.isfile(program), program
    return subprocess.run(["ldd", program], capture_output=True, text=True, timeout=30).stdout


def packets(uid, n, size, base=1700000000):
    """n one-packet records for a UID, each payload telling UID and number."""
    out = []
    for i in range(n):
        tag = ("%s-%d|" % (uid, i)).encode()
        out.append([(base + i, i, (tag * (size // len(tag) + 1))[:size])])
    return out


def record_bytes(recs):
    return b"".join(st.pcap_record(p) for r in recs for p in r)


def index_records(path):
    """(uid, offset, length) of every whole 40-byte record of an index file,
    up to the zeros a direct-I/O flush pads it with."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for pos in range(0, len(data) - len(data) % 40, 40):
        if not data[pos:pos + 40].strip(b"\0"):
            break
        uid = data[pos:pos + 32].rstrip(b"\0").decode()
        off, length = struct.unpack_from("<II", data, pos + 32)
        out.append((uid, off, length))
    return out


def files(root, suffix):
    out = []
    for d, _, names in os.walk(root):
        out += [os.path.join(d, n) for n in names if n.endswith(suffix)]
    return sorted(out)


def pcap_records(data):
    """The packet records of a PCAP stream; fails on a cut-off stream."""
    assert data[:24] == st.HEADER, data[:24]
    out, pos = [], 24
    while pos < len(data):
        assert pos + 16 <= len(data), "cut-off record header"
        caplen = struct.unpack_from("<I", data, pos + 8)[0]
        assert pos + 16 + caplen <= len(data), "cut-off packet"
        out.append(data[pos:pos + 16 + caplen])
        pos += 16 + caplen
    return out


def curl(url, out):
    """Status, Content-Length and body of a download, curl's own verdict."""
    p = subprocess.run(["curl", "-sS", "--max-time", "60", "-o", out, "-D", "-", url],
                       capture_output=True, timeout=90)
    head = p.stdout.decode("latin-1")
    status = int(head.split(" ")[1]) if head.startswith("HTTP/") else 0
    m = re.search(r"Content-Length: (\d+)", head, re.I)
    body = b""
    if os.path.exists(out):
        with open(out, "rb") as f:
            body = f.read()
        os.unlink(out)
    return status, int(m.group(1)) if m else None, body, p.returncode


def capinfos_packets(path):
    p = subprocess.run(["capinfos", "-Mc", path], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, (path, p.stdout, p.stderr)
    return int(re.search(r"Number of packets:\s+(\d+)", p.stdout).group(1))


class Store:
    """One skerrow process with its log file; `args` after the subcommand."""

    def __init__(self, tmp, name, mode, args, preexec=None):
        self.log = os.path.join(tmp, name + ".log")
        with open(self.log, "w") as errf:
            self.proc = subprocess.Popen([SKERROW, mode] + args, stderr=errf, preexec_fn=preexec)

    def text(self):
        with open(self.log) as f:
            return f.read()

    def kill9(self):
        self.proc.kill()
        self.proc.wait(timeout=30)

    def stop(self):
        return st.stop(self.proc, self.log)

    def alive(self):
        return self.proc.poll() is None


def allinone_args(root, sock, http, extra=()):
    return ["-root=" + root, "-pkt-bind=" + sock, "-http-bind=127.0.0.1:%d" % http,
            "-cleanup-interval=1s", "-writer-buffer-size=4096"] + list(extra)


SENT = [0]  # records sent in this run, every UID valid


def send_all(sock, recs_by_uid, rounds):
    """Sends round-robin over the UIDs: record i of every UID, then i+1."""
    c = st.connect(sock, time.time() + 30)
    try:
        for i in range(rounds):
            for uid, recs in recs_by_uid.items():
                if i < len(recs):
                    c.sendall(st.frame(uid, recs[i]))
                    SENT[0] += 1
    finally:
        c.close()


def served(http, uid, tmp):
    return curl("http://127.0.0.1:%d/skerry/v2/%s.pcap" % (http, uid), os.path.join(tmp, uid + ".pcap"))


def expect_download(http, uid, want, tmp):
    """The UID is served whole: exactly `want` after the header, as long as announced."""
    status, length, body, rc = served(http, uid, tmp)
    if status != 200 or rc != 0 or length != len(body) or body != st.HEADER + want:
        return None
    return body


def sorted_and_queued(root, index):
    """Waits until the crashed index lost its marker, was sorted, and its
    sorted copy went into the UID database (the queue is empty again)."""
    st.wait_for(lambda: not os.path.exists(index + ".opened") and
                os.path.exists(index + ".optimized"), 60, "the stale marker gone, the index sorted")
    queue = os.path.join(root, "notifier", "optimized")
    st.wait_for(lambda: os.path.isdir(queue) and not os.listdir(queue), 60,
                "the sorted index taken into the UID database")


# ---- kill -9 leaves markers no writer holds

def markers(tmp):
    root, sock = os.path.join(tmp, "data"), os.path.join(tmp, "pkt.sock")
    http = st.free_port()
    uids = ["Ccrash%02dxyz" % i for i in range(20)]
    sent = {u: packets(u, 15, 300) for u in uids}
    first = Store(tmp, "first", "allinone", allinone_args(root, sock, http))
    send_all(sock, sent, 15)
    # 300 runs: two index buffers of 102 records reach the file; then kill.
    st.wait_for(lambda: [i for i in files(root, ".index") if os.path.getsize(i) >= 204 * 40], 60,
                "two index buffers on disk")
    first.kill9()
    [index] = files(root, ".index")
    assert os.path.exists(index + ".opened"), "the crash left no marker to test"
    indexed = {}
    for uid, off, length in index_records(index):
        indexed[uid] = indexed.get(uid, 0) + 1

    # A restart takes the markers for what they are: nobody holds them.
    again = Store(tmp, "again", "allinone", allinone_args(root, sock, http))
    try:
        sorted_and_queued(root, index)
        for uid, n in sorted(indexed.items()):
            want = record_bytes(sent[uid][:n])
            st.wait_for(lambda: expect_download(http, uid, want, tmp), 90, "%s served whole" % uid)
        assert "Removed stale index marker" in again.text(), again.text()[-3000:]
        # More intake, and a second crash.
        later = {u: packets(u, 12, 300, 1700100000) for u in ["Clater%02dxyz" % i for i in range(20)]}
        send_all(sock, later, 12)
        st.wait_for(lambda: len(files(root, ".index.opened")) == 1 and
                    [i for i in files(root, ".index") if i != index and os.path.getsize(i) >= 102 * 40],
                    60, "the later segment's index on disk")
    finally:
        if again.alive():
            again.kill9()
    assert files(root, ".index.opened"), "the second crash left no marker"

    # Under disk pressure the janitor alone frees the crashed segments.
    old = time.time() - 3600
    for d, dirs, names in os.walk(root):
        for n in dirs + names:
            os.utime(os.path.join(d, n), (old, old), follow_symlinks=False)
    janitor = Store(tmp, "janitor", "janitor", ["-root=" + root, "-cleanup-interval=1s", "-disk-percent=1"])
    try:
        st.wait_for(lambda: not files(root, ".pcap") and not files(root, ".opened"), 60,
                    "the crashed segments and their markers removed")
    finally:
        janitor.proc.send_signal(signal.SIGTERM)
        janitor.proc.wait(timeout=20)


# ---- the segment's bytes reach the file before the index records naming them

def index_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def allocated(path):
    return os.stat(path).st_blocks * 512


def takes_direct_io(d):
    try:
        fd = os.open(os.path.join(d, "dio-probe"), os.O_CREAT | os.O_WRONLY | os.O_DIRECT, 0o600)
    except OSError:
        return False
    os.close(fd)
    os.unlink(os.path.join(d, "dio-probe"))
    return True


def needs_direct_io(tmp, scenario):
    """Skips the scenario where the temporary directory refuses O_DIRECT."""
    if not takes_direct_io(tmp):
        print("SKIP %s: the file system of %s refuses O_DIRECT" % (scenario, tmp))
        sys.exit(SKIP)


def frozen_files(store, root, compressed):
    """Stops `store` where it is, as a crash would leave its files, and
    reads its one index and segment: their names, the index records and the segment's
    bytes (those a compressed one decodes to as far as it goes)."""
    store.proc.send_signal(signal.SIGSTOP)
    [index] = files(root, ".index")
    segment = index[:-len(".index")]
    recs = index_records(index)
    if compressed:
        data = subprocess.run([SKERROW, "cat", segment], capture_output=True, timeout=60).stdout
    else:
        with open(segment, "rb") as f:
            data = f.read()
    return index, segment, recs, data


def order_with(tmp, extra):
    root, sock = os.path.join(tmp, "data"), os.path.join(tmp, "pkt.sock")
    http = st.free_port()
    compressed = "-fs=s2" in extra
    # Tiny records of two UIDs in turn: 17 bytes of segment but 40 of index
    # each, so the index buffer fills long before the segment's.
    sent = {u: packets(u, 75, 1) for u in ["Corder01xyz", "Corder02xyz"]}
    first = Store(tmp, "first", "allinone", allinone_args(root, sock, http, extra))
    send_all(sock, sent, 75)
    st.wait_for(lambda: [i for i in files(root, ".index") if index_size(i) >= 102 * 40], 60,
                "an index buffer on disk")
    # Frozen: its files are what a crash leaves.
    index, segment, recs, data = frozen_files(first, root, compressed)
    assert data[:24] == st.HEADER
    beyond = [r for r in recs if r[1] + r[2] > len(data)]
    assert not beyond, "%d of %d index records name bytes past the segment's %d" % (len(beyond), len(recs), len(data))
    indexed = {uid: b"".join(data[o:o + n] for u, o, n in recs if u == uid) for uid in sent}
    for uid, got in indexed.items():
        assert got and got == record_bytes(sent[uid])[:len(got)], uid
    ahead = allocated(segment)
    first.kill9()

    again = Store(tmp, "again", "allinone", allinone_args(root, sock, http, extra))
    try:
        sorted_and_queued(root, index)
        for uid, got in indexed.items():
            n = len(got) // 17
            body = st.wait_for(lambda: expect_download(http, uid, got, tmp), 90, "%s served whole" % uid)
            path = os.path.join(tmp, uid + ".check.pcap")
            with open(path, "wb") as f:
                f.write(body)
            assert capinfos_packets(path) == n
        log = again.text()
        assert "Removed stale index marker" in log and "Cut segment back to what its index names" in log, log[-3000:]
        # The index keeps its whole records, the segment what they name; the
        # blocks allocated ahead are given back.
        assert os.path.getsize(index) == len(recs) * 40
        end = max(o + n for _, o, n in recs)
        if compressed:
            out = subprocess.run([SKERROW, "cat", segment], capture_output=True, timeout=60)
            assert out.returncode == 0 and len(out.stdout) >= end, (out.returncode, out.stderr[-2000:])
        else:
            assert os.path.getsize(segment) == end
        for f in (segment, index):
            assert allocated(f) <= os.path.getsize(f) + (64 << 10), (f, allocated(f), ahead)
    finally:
        again.stop()


def order(tmp):
    order_with(tmp, [])


def order_dio(tmp):
    needs_direct_io(tmp, "order_dio")
    order_with(tmp, ["-io=direct"])


def order_dio_s2(tmp):
    needs_direct_io(tmp, "order_dio_s2")
    order_with(tmp, ["-io=direct", "-fs=s2"])


def flushed_with(tmp, extra):
    root, sock = os.path.join(tmp, "data"), os.path.join(tmp, "pkt.sock")
    http = st.free_port()
    compressed = "-fs=s2" in extra
    # Far less than a buffer holds, and no close for the retrieval SLA in
    # the test's time: only the flush tick puts it on disk.
    sent = {u: packets(u, 100, 200) for u in ["Cflush01xyz", "Cflush02xyz"]}
    args = ["-root=" + root, "-pkt-bind=" + sock, "-http-bind=127.0.0.1:%d" % http,
            "-writer-buffer-size=1048576", "-retrieval-sla=10m"] + extra
    first = Store(tmp, "first", "allinone", args)
    send_all(sock, sent, 100)
    st.wait_for(lambda: [i for i in files(root, ".index") if len(index_records(i)) == 200], 90,
                "every record in an index on disk after the flush")
    index, segment, recs, data = frozen_files(first, root, compressed)
    for uid in sent:
        got = b"".join(data[o:o + n] for u, o, n in recs if u == uid)
        assert got == record_bytes(sent[uid]), "%s: %d bytes on disk, %d sent" % (
            uid, len(got), len(record_bytes(sent[uid])))
    first.kill9()

    again = Store(tmp, "again", "allinone", args)
    try:
        for uid in sent:
            st.wait_for(lambda: expect_download(http, uid, record_bytes(sent[uid]), tmp), 120,
                        "%s served whole after the restart" % uid)
    finally:
        again.stop()


def flushed(tmp):
    flushed_with(tmp, [])


def flushed_dio(tmp):
    needs_direct_io(tmp, "flushed_dio")
    flushed_with(tmp, ["-io=direct"])


def flushed_dio_s2(tmp):
    needs_direct_io(tmp, "flushed_dio_s2")
    flushed_with(tmp, ["-io=direct", "-fs=s2"])


# ---- a full disk

def fulldisk(tmp):
    if os.geteuid() != 0:
        print("SKIP fulldisk: mounting a tmpfs needs root")
        sys.exit(SKIP)
    disk = os.path.join(tmp, "disk")
    os.makedirs(disk)
    m = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", disk],
                       capture_output=True, text=True, timeout=30)
    if m.returncode != 0:
        print("SKIP fulldisk: cannot mount a tmpfs here: " + m.stderr.strip())
        sys.exit(SKIP)
    try:
        fulldisk_on(tmp, disk)
    finally:
        subprocess.run(["umount", "-l", disk], timeout=30)


def fulldisk_on(tmp, disk):
    root, sock = os.path.join(disk, "data"), os.path.join(tmp, "pkt.sock")
    http, prom = st.free_port(), st.free_port()
    store = Store(tmp, "store", "allinone", allinone_args(
        root, sock, http, ["-segment-bytes=1048576", "-disk-percent=50", "-num-writers=2",
                           "-prometheus-enable", "-prometheus-bind=127.0.0.1:%d" % prom]))
    try:
        # Served before the disk fills.
        early = {u: packets(u, 15, 1000) for u in ["Cearly%02dxy" % i for i in range(10)]}
        send_all(sock, early, 15)
        st.wait_for(lambda: files(root, ".index") and os.path.getsize(files(root, ".index")[0]) >= 102 * 40,
                    60, "the early index on disk")
        before = {}
        for uid in early:
            status, length, body, rc = served(http, uid, tmp)
            assert status == 200 and rc == 0 and length == len(body), (uid, status, length, len(body), rc)
            before[uid] = body

        # Fill it: far more than 16 MiB, until the writer says it cannot write.
        stop_fill = threading.Event()

        def fill():
            c = st.connect(sock, time.time() + 30)
            i = 0
            try:
                while not stop_fill.is_set():
                    uid = "Cf%03dillxy" % (i % 200)  # byte 4 spreads them over the writers
                    c.sendall(st.frame(uid, [(1700200000 + i, 0, bytes([i % 251]) * 1400)] * 4))
                    SENT[0] += 1
                    i += 1
            finally:
                c.close()
        filler = threading.Thread(target=fill)
        filler.start()
        try:
            st.wait_for(lambda: "Dropped records while the writer cannot write" in store.text(), 120,
                        "the writer dropping records on the full disk")
        finally:
            stop_fill.set()
            filler.join(timeout=60)
        log = store.text()
        assert "No space left on device" in log, log[-3000:]
        assert store.alive(), log[-3000:]
        assert os.path.exists(sock), "the socket went away"

        # Once the janitor has freed space, intake resumes in this process.
        st.wait_for(lambda: "disk cleanup result" in store.text(), 120, "the janitor freeing space")
        late = {u: packets(u, 3, 1000, 1700300000) for u in ["Cla%02dtexyz" % i for i in range(40)]}
        sent_late = {u: [] for u in late}

        def late_served():
            for u in late:
                if len(sent_late[u]) < len(late[u]):
                    sent_late[u].append(late[u][len(sent_late[u])])
            send_all(sock, {u: [sent_late[u][-1]] for u in late}, 1)
            time.sleep(0.5)
            # Both writers write again.
            for uid in ("Cla00texyz", "Cla01texyz"):
                status, length, body, rc = served(http, uid, tmp)
                if not (status == 200 and rc == 0 and length == len(body)):
                    return False
            return True
        st.wait_for(late_served, 180, "intake resuming without a restart")
        assert "Writer writing again" in store.text()
        assert store.alive()

        # Nothing served is cut short or garbled: what was served before is
        # served the same, unless retention took it; everything else served
        # is whole records of what was sent.
        for uid, body in before.items():
            status, length, now, rc = served(http, uid, tmp)
            assert rc == 0 and (status == 404 or (length == len(now) and now == body)), (uid, status, rc)
        for uid in late:
            status, length, body, rc = served(http, uid, tmp)
            if status != 200:
                continue
            assert rc == 0 and length == len(body), (uid, length, len(body), rc)
            sent_recs = set(st.pcap_record(p) for r in late[uid] for p in r)
            got = pcap_records(body)
            assert got and all(r in sent_recs for r in got), uid

        # Every record is counted once: written (its latency measured) or
        # dropped.
        def counted():
            status, text = st.get("http://127.0.0.1:%d/metrics" % prom)
            if status != 200:
                return None
            vals = dict(re.findall(r"^(skerrow_write_latency_count|skerrow_dropped_records_count) (\S+)$",
                                   text.decode(), re.M))
            if len(vals) != 2:
                return None
            written, dropped = int(float(vals["skerrow_write_latency_count"])), \
                int(float(vals["skerrow_dropped_records_count"]))
            return (written, dropped) if written + dropped == SENT[0] else None
        written, dropped = st.wait_for(counted, 30, "written and dropped adding up to the %d records sent" % SENT[0])
        assert dropped > 0 and written > 0, (written, dropped)
    finally:
        if store.alive():
            store.stop()
    # Per writer: its drop lines count its own records, its recovery line
    # those of its outage, its end line its total; the totals add up.
    log = store.text()
    ends = {}
    for line in log.splitlines():
        if "Writer end" in line and "dropped=" in line:
            ends[int(re.search(r"instance=(\d+)", line).group(1))] = int(re.search(r"dropped=(\d+)", line).group(1))
    total = re.search(r"Records dropped in all while writers could not write.*dropped=(\d+)", log)
    assert total and int(total.group(1)) == sum(ends.values()) == dropped, (total, ends, dropped)
    for line in log.splitlines():
        if "Dropped records while the writer cannot write" in line or "Writer writing again" in line:
            inst = int(re.search(r"instance=(\d+)", line).group(1))
            n = int(re.search(r"dropped=(\d+)", line).group(1))
            assert n <= ends.get(inst, 0), (line, ends)
    assert "Writer writing again" in log and re.search(r"Writer writing again.*dropped=\d+", log), log[-3000:]
    # Failed retries leave nothing behind that nobody can read.
    for seg in files(root, ".pcap"):
        assert any(os.path.exists(seg + s) for s in (".index", ".index.opened", ".index.optimized")), seg
    queue = os.path.join(root, "notifier", "optimized")
    if os.path.isdir(queue):
        assert not [n for n in os.listdir(queue) if n.endswith(".tmp")], os.listdir(queue)


# ---- a second instance

def second(tmp):
    root, sock = os.path.join(tmp, "data"), os.path.join(tmp, "pkt.sock")
    http = st.free_port()
    first = Store(tmp, "first", "allinone", allinone_args(root, sock, http))
    try:
        st.wait_for(lambda: "Packet socket listening" in first.text(), 30, "the first store listening")
        inode = os.lstat(sock).st_ino
        other = Store(tmp, "second", "allinone", allinone_args(root, sock, st.free_port()))
        try:
            rc = other.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            other.kill9()
            raise AssertionError("the second store did not refuse to start")
        err = other.text()
        assert rc == 1, (rc, err)
        fatal = [l for l in err.splitlines() if " FTL " in l]
        assert fatal and "exiting main" in fatal[-1] and sock in fatal[-1] and "in use" in fatal[-1], err
        for line in ("Packet socket listening", "HTTP API Listening", "Starting packet writer"):
            assert line not in err, (line, err)
        assert os.lstat(sock).st_ino == inode, "the socket was replaced"
        # The first store still takes records on its socket and serves them.
        recs = packets("Cfirst01xyz", 3, 200)
        c = st.connect(sock, time.time() + 10)
        for r in recs:
            c.sendall(st.frame("Cfirst01xyz", r))
        c.close()
        st.wait_for(lambda: files(root, ".pcap"), 30, "the record reaching its writer")
        assert first.alive()
    finally:
        rc, err = first.stop()
    assert rc == 1, err[-3000:]
    segs = files(root, ".pcap")
    assert segs and any(record_bytes(recs) in open(s, "rb").read() for s in segs), segs


# ---- Ctrl-C under load

def stop(tmp):
    root, sock = os.path.join(tmp, "data"), os.path.join(tmp, "pkt.sock")
    http, prom = st.free_port(), st.free_port()
    store = Store(tmp, "store", "allinone", allinone_args(
        root, sock, http, ["-prometheus-enable", "-prometheus-bind=127.0.0.1:%d" % prom]))
    done = threading.Event()
    sent = [0]

    def flood(k):
        try:
            c = st.connect(sock, time.time() + 30)
        except OSError:
            return
        rec = st.frame("Cload%02dxyz" % k, [(1700000000, 0, b"L" * 1400)] * 8)
        try:
            while not done.is_set():
                c.sendall(rec * 16)
                sent[0] += 16
        except OSError:
            pass  # the store went away
        finally:
            c.close()
    threads = [threading.Thread(target=flood, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    try:
        st.wait_for(lambda: sent[0] > 20000, 60, "records flowing")
        store.proc.send_signal(signal.SIGINT)
        rc = store.proc.wait(timeout=60)
    finally:
        done.set()
        for t in threads:
            t.join(timeout=30)
        if store.alive():
            store.kill9()
    err = store.text()
    assert rc == 1, (rc, err[-3000:])
    # What a stop may not report as a failure: the records and connections
    # it cuts off itself, and the metrics server it stops.
    wrong = ("Dropped records", "Socket error", "WritePacketData failed", "terminated unexpectedly",
             "Error received in metricsCollectors", " ERR Metrics")
    errors = [l for l in err.splitlines() if any(w in l for w in wrong)]
    assert not errors, "\n".join(errors[:20])


# ---- a stop right after the senders finished

def send_and_stop(tmp, mode, root, sock, extra, name):
    """Four senders push their records as fast as they can and close; the
    store gets SIGTERM the moment the last one has closed."""
    store = Store(tmp, name, mode, ["-root=" + root, "-pkt-bind=" + sock] + extra)
    uids = ["Cdr%02d%sainxyz" % (i, "ABCDEFGH"[i % 8]) for i in range(16)]
    sent = {u: packets(u, 400, 1000, 1700000000 + 1000 * i) for i, u in enumerate(uids)}
    try:
        st.wait_for(lambda: "Packet socket listening" in store.text(), 30, "the %s store listening" % mode)
        groups = [dict((u, sent[u]) for u in uids[k::4]) for k in range(4)]
        senders = [threading.Thread(target=send_all, args=(sock, g, 400)) for g in groups]
        for t in senders:
            t.start()
        for t in senders:
            t.join(timeout=120)
        store.proc.send_signal(signal.SIGTERM)
        rc = store.proc.wait(timeout=60)
    finally:
        if store.alive():
            store.kill9()
    err = store.text()
    wrong = ("Records not written", "Dropped", "Socket error", "WritePacketData failed", "close failed")
    assert not any(w in err for w in wrong), err[-3000:]
    stored = b"".join(open(seg, "rb").read()[24:] for seg in files(root, ".pcap"))
    records = pcap_records(st.HEADER + stored)
    assert len(records) == 16 * 400, "%s: %d of %d records in the segments" % (mode, len(records), 16 * 400)
    assert not files(root, ".opened"), files(root, ".opened")
    return rc, sent


def drain(tmp):
    rc, _ = send_and_stop(tmp, "receive", os.path.join(tmp, "received"), os.path.join(tmp, "r.sock"), [], "receive")
    assert rc == 0, rc
    root, sock = os.path.join(tmp, "data"), os.path.join(tmp, "pkt.sock")
    http = st.free_port()
    rc, sent = send_and_stop(tmp, "allinone", root, sock, allinone_args(root, sock, http)[2:] + ["-num-writers=2"],
                             "allinone")
    assert rc == 1, rc
    again = Store(tmp, "again", "allinone", allinone_args(root, sock, http))
    try:
        for uid, recs in sorted(sent.items()):
            st.wait_for(lambda: expect_download(http, uid, record_bytes(recs), tmp), 60, "%s served whole" % uid)
    finally:
        again.stop()


# ---- a flood of the largest records

def resident_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    raise AssertionError("no VmRSS for %d" % pid)


def flood(tmp):
    if "libasan" in program_libraries():
        print("SKIP flood: the address sanitizer keeps freed memory on purpose")
        sys.exit(SKIP)
    root, sock = os.path.join(tmp, "data"), os.path.join(tmp, "pkt.sock")
    # Compressed segments of zero bytes: seconds of intake at full speed
    # take little disk.
    store = Store(tmp, "store", "receive", ["-root=" + root, "-pkt-bind=" + sock, "-num-writers=2", "-fs=s2"])
    try:
        st.wait_for(lambda: "Packet socket listening" in store.text(), 30, "the receiver listening")
        time.sleep(0.5)
        start = resident_mb(store.proc.pid)
        # Five packets of 120,000 bytes: 600 KB records.
        payload = (struct.pack("<QQII", 1700000000, 0, 120000, 120000) + bytes(120000)) * 5
        done = threading.Event()
        sent = [0] * 4

        def send(k):
            c = st.connect(sock, time.time() + 30)
            rec = struct.pack("<4sIII32s", b"rull", 48 + len(payload), 0, 5,
                              ("Cflood%02dxyz" % k).encode()) + payload
            try:
                while not done.is_set():
                    c.sendall(rec)
                    sent[k] += 1
            finally:
                c.close()
        senders = [threading.Thread(target=send, args=(k,)) for k in range(4)]
        for t in senders:
            t.start()
        peak, until = 0, time.time() + 3
        try:
            while time.time() < until:
                peak = max(peak, resident_mb(store.proc.pid))
                time.sleep(0.02)
        finally:
            done.set()
            for t in senders:
                t.join(timeout=60)
        assert sum(sent) > 100, sent
        assert "Dropped" not in store.text(), store.text()[-3000:]
        assert peak < 400, "resident %d MB under the flood (started at %d MB)" % (peak, start)
        # Given back once the records are written.
        st.wait_for(lambda: resident_mb(store.proc.pid) <= start + 48, 10,
                    "resident memory back near its start (%d MB, peak %d MB)" % (start, peak))
        print("flood: %d records, resident %d MB at start, %d MB at peak, %d MB after" % (
            sum(sent), start, peak, resident_mb(store.proc.pid)))
    finally:
        rc, err = store.stop()
    assert rc == 0, err[-3000:]


# ---- out of file descriptors

def accept(tmp):
    root, sock = os.path.join(tmp, "data"), os.path.join(tmp, "pkt.sock")

    # Under the sanitizers, their own checks need free descriptors (a pipe
    # to probe memory): a process out of them fails there, not in the store.
    libs = program_libraries()
    if "libasan" in libs or "libubsan" in libs:
        print("SKIP accept: a sanitized build cannot run out of file descriptors")
        sys.exit(SKIP)

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
    store = Store(tmp, "store", "receive", ["-root=" + root, "-pkt-bind=" + sock], preexec=few_descriptors)
    hogs = []
    try:
        st.wait_for(lambda: "Packet socket listening" in store.text(), 30, "the receiver listening")
        for _ in range(150):
            hogs.append(st.connect(sock, time.time() + 10))
        st.wait_for(lambda: "accept error" in store.text(), 30, "the first accept error")
        start = time.time()
        time.sleep(4)
        lines = [l for l in store.text().splitlines() if "accept error" in l]
        assert len(lines) <= time.time() - start + 2, "%d accept error lines:\n%s" % (
            len(lines), "\n".join(lines[:10]))
        assert "Too many open files" in lines[0], lines[0]
        assert all(re.search(r"\bcount=\d+", l) for l in lines), lines
        for h in hogs:
            h.close()
        hogs = []
        # Accepting again: a record sent now reaches a segment.
        assert not files(root, ".pcap")
        recs = packets("Cafter01xyz", 2, 100)
        c = st.connect(sock, time.time() + 10)
        for r in recs:
            c.sendall(st.frame("Cafter01xyz", r))
        c.close()
        st.wait_for(lambda: files(root, ".pcap"), 30, "the record reaching its writer")
    finally:
        for h in hogs:
            h.close()
        rc, err = store.stop()
    assert rc == 0, err[-3000:]
    assert any(record_bytes(recs) in open(s, "rb").read() for s in files(root, ".pcap")), err[-3000:]


if __name__ == "__main__":
    st.run_scenario(globals(), sys.argv[3])
