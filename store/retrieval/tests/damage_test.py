#!/usr/bin/python3
"""What the store serves from a small root with one kind of damage, checked
record by record against what was sent for each UID, one damage per run:

  daydb    a day's UID database with its CURRENT file overwritten: `search`
           and `http` serve every UID of the day whole, from the day's sorted
           indexes; `http` sets the database aside and builds it again, and
           the log says what it found and did.
  nocurrent  a day's UID database that lost its CURRENT file: `search`
           serves every UID of the day whole from the day's sorted indexes,
           again and again, and leaves the database as it is, as it leaves
           a whole one when no indexer runs; `http` sets it aside whole and
           builds it again.
  segment  a plain and an S2 segment overwritten with random bytes of their
           size: every UID comes with its records from the intact segments,
           readable by capinfos, the log says what was left out, and a UID
           whose records all lay there is an error, not "Not found".
  cut      a segment cut in the middle of a record: `cat` says where, writes
           the whole records before it and ends with status 1, as it does for
           random bytes and a record larger than PCAP readers take; the UIDs
           are served without the runs cut off.
  sorted   a sorted index cut inside a record and one overwritten with random
           bytes after `http` found them whole in their day's database: the
           lookups that need them serve the rest, each record once, and the
           log says what could not be read; `http` makes them again from
           their segments' indexes, and every UID comes whole. `search`
           reads such an index's segment index in its place. With those
           indexes gone too, a UID whose records all lay there is an error,
           and `search` ends with status 1.
  archive  an archive's `.uids` index in the bucket rewritten with offsets
           past its archive, then synced to a central node: `http
           -finder=os` answers each UID with as many bytes as its
           Content-Length says, the records of the intact archive.
  unreadable  a sensor's `.uids` objects in the bucket: random bytes, an
           empty one and a directory, in name order before the good ones:
           `sync -sync-full` copies the others, names the directory in the
           line that skips it and ends with "done", and `http -finder=os`
           serves every UID whole.

Usage: damage_test.py SKERROW FIXTURE SCENARIO"""
import os
import random
import re
import signal
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
import storetest as st  # noqa: E402

SKERROW, FIXTURE, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3]
MAGIC = b"\xd4\xc3\xb2\xa1"
DAY1, DAY2 = "2024-03-01", "2024-03-02"
# The segments in the order they are written: (path under the root, kind).
SEGMENTS = [(DAY1 + "/w0-a.pcap", ""), (DAY1 + "/w1-a.pcap", ""), (DAY1 + "/w0-b.pcap.s2", "s2"),
            (DAY1 + "/w1-b.pcap", ""), (DAY2 + "/w0-c.pcap", "")]
UIDS = ["CDMG%04dq" % i for i in range(24)]


class Root:
    """A root laid out by the fixture: every UID has runs in several
    segments of both days; `runs[i]` lists segment i's runs in order as
    (uid, records), and `sent[uid][i]` the records each segment got."""

    def __init__(self, tmp, segments=SEGMENTS):
        self.tmp = tmp
        self.path = os.path.join(tmp, "root")
        rnd = random.Random(55)
        lines, self.runs = [], []
        for i, (seg, kind) in enumerate(segments):
            lines.append("segment %s %s" % (seg, kind))
            runs = []
            for _ in range(2):  # each UID's runs lie between other UIDs'
                for uid in rnd.sample(UIDS, 14):
                    n = rnd.randint(1, 3)
                    lines.append("rec %s %d %s-%d %d" % (uid, n, uid, i, rnd.randint(20, 600)))
                    runs.append((uid, n))
            self.runs.append(runs)
            lines.append("close sorted")
            lines.append("expect %s" % os.path.join(tmp, "sent%d" % i))
        subprocess.run([FIXTURE, self.path], input="\n".join(lines).encode(), check=True, timeout=60)
        self.sent = {u: [] for u in UIDS}
        for u in UIDS:
            before = []
            for i in range(len(segments)):
                p = os.path.join(tmp, "sent%d" % i, u + ".records")
                upto = st.records(open(p, "rb").read()) if os.path.exists(p) else []
                self.sent[u].append(upto[len(before):])
                before = upto

    def seg(self, i):
        return os.path.join(self.path, SEGMENTS[i][0])

    def want(self, uid, left_out=()):
        """The records of `uid` in every segment but those left out."""
        return sorted(r for i, recs in enumerate(self.sent[uid]) if i not in left_out for r in recs)

    def holders(self, i):
        return {u for u in UIDS if self.sent[u][i]}


class Server:
    def __init__(self, tmp, name, args):
        self.log = os.path.join(tmp, name + ".log")
        with open(self.log, "w") as err:
            self.proc = subprocess.Popen([SKERROW, "http", *args, "-http-bind", "127.0.0.1:0", "-debug"],
                                         stdout=subprocess.DEVNULL, stderr=err)
        m = st.wait_for(lambda: re.search(r"HTTP API Listening .*port=(\d+)", st.text(self.log)), 60, "the port",
                        self.log)
        self.port = int(m.group(1))
        self.tmp = tmp

    def get(self, uid):
        """(status, Content-Length or None, body) of the UID's download."""
        out = os.path.join(self.tmp, "body")
        r = subprocess.run(["curl", "-sS", "--max-time", "30", "-o", out, "-D", "-",
                            "http://127.0.0.1:%d/skerry/v2/%s.pcap" % (self.port, uid)],
                           capture_output=True, timeout=60)
        head = r.stdout.decode("latin-1")
        status = int(head.split(" ")[1]) if head else 0
        m = re.search(r"Content-Length: (\d+)", head)
        with open(out, "rb") as f:
            return status, int(m.group(1)) if m else None, f.read()

    def stop(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)


def search(root, uid, *extra):
    return subprocess.run([SKERROW, "search", "-root", root, *extra, uid], capture_output=True, timeout=60)


def readable_by_libpcap(tmp, data, n):
    p = os.path.join(tmp, "answer.pcap")
    with open(p, "wb") as f:
        f.write(data)
    r = subprocess.run(["capinfos", "-Mc", p], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "Number of packets:   %d\n" % n in r.stdout, r.stdout


def check_answer(body, want, what):
    assert body[:4] == MAGIC, "%s: no PCAP header: %r" % (what, body[:24])
    got = sorted(st.records(body[24:]))
    assert got == want, "%s: %d records served, %d expected" % (what, len(got), len(want))


def check_part(body, least, most, what):
    """`body` holds every record of `least`, some of `most`, each once."""
    assert body[:4] == MAGIC, "%s: no PCAP header: %r" % (what, body[:24])
    got = st.records(body[24:])
    assert len(got) == len(set(got)), "%s: a record twice" % what
    assert set(least) <= set(got) <= set(most), "%s: %d records served, %d to %d expected" % (
        what, len(got), len(least), len(most))


def index_once(tmp, root):
    """Builds the day databases as the store does (the full indexing pass of
    `http`), then stops."""
    srv = Server(tmp, "index", ["-root", root])
    st.wait_for(lambda: "Index done" in st.text(srv.log), 60, "the indexing pass", srv.log)
    srv.stop()


def scenario_daydb(tmp):
    root = Root(tmp)
    index_once(tmp, root.path)
    db = os.path.join(root.path, DAY1, "day.index.pdb")
    with open(os.path.join(db, "CURRENT"), "wb") as f:
        f.write(os.urandom(16))
    for uid in UIDS:
        r = search(root.path, uid)
        assert r.returncode == 0, r.stderr
        check_answer(r.stdout, root.want(uid), "search " + uid)
    assert b"Day database cannot be read; its day is searched through its sorted indexes" in r.stderr, r.stderr
    rebuilt(tmp, root, db)


def rebuilt(tmp, root, db):
    """`http` sets the damaged database `db` aside, builds it again and
    serves every UID whole, and `search` then finds the new one whole; the
    files set aside."""
    srv = Server(tmp, "http", ["-root", root.path])
    st.wait_for(lambda: "Damaged day database set aside and built again from its sorted indexes" in st.text(srv.log),
                60, "the database to be built again", srv.log)
    for uid in UIDS:
        status, length, body = srv.get(uid)
        assert status == 200 and length == len(body), (uid, status, length, len(body))
        check_answer(body, root.want(uid), "http " + uid)
    srv.stop()
    assert os.path.isdir(db + ".damaged"), os.listdir(os.path.dirname(db))
    r = search(root.path, UIDS[0])
    assert r.returncode == 0 and b"cannot be read" not in r.stderr, r.stderr
    check_answer(r.stdout, root.want(UIDS[0]), "search after the rebuild")
    return files(db + ".damaged")


def files(top):
    """Every file below `top`, by its path there, with its bytes."""
    out = {}
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, top)] = open(p, "rb").read()
    return out


def scenario_nocurrent(tmp):
    root = Root(tmp)
    # The second indexer's open writes out what the first left in the
    # write-ahead log into a table.
    index_once(tmp, root.path)
    index_once(tmp, root.path)
    db = os.path.join(root.path, DAY1, "day.index.pdb")
    whole = files(db)
    r = search(root.path, UIDS[0])
    assert r.returncode == 0 and b"cannot be read" not in r.stderr, r.stderr
    check_answer(r.stdout, root.want(UIDS[0]), "search of a whole day")
    assert files(db) == whole, "search changed the day database"

    os.unlink(os.path.join(db, "CURRENT"))
    lost = files(db)
    assert any(n.endswith(".sst") for n in lost), sorted(lost)
    for attempt in range(2):
        for uid in UIDS:
            r = search(root.path, uid)
            assert r.returncode == 0, r.stderr
            check_answer(r.stdout, root.want(uid), "search %d of %s" % (attempt, uid))
            assert b"Day database cannot be read; its day is searched through its sorted indexes" in r.stderr, r.stderr
        assert files(db) == lost, (sorted(lost), sorted(files(db)))
    assert rebuilt(tmp, root, db) == lost


def scenario_segment(tmp):
    root = Root(tmp)
    damaged = (1, 2)  # a plain segment and an S2 one
    for i in damaged:
        size = os.path.getsize(root.seg(i))
        with open(root.seg(i), "wb") as f:
            f.write(os.urandom(size))
    # A UID whose records all lay in the damaged segments.
    only = "CDMGONLY1"
    subprocess.run([FIXTURE, root.path], input=("segment %s/w2-a.pcap\nrec %s 2 only\nclose sorted\n"
                                                % (DAY1, only)).encode(), check=True, timeout=60)
    with open(os.path.join(root.path, DAY1, "w2-a.pcap"), "r+b") as f:
        f.seek(24)
        f.write(os.urandom(os.path.getsize(f.name) - 24))
    srv = Server(tmp, "http", ["-root", root.path])
    st.wait_for(lambda: "Index done" in st.text(srv.log), 60, "the indexing pass", srv.log)
    hit = root.holders(1) | root.holders(2)
    assert hit, "no UID in the damaged segments"
    for uid in UIDS:
        want = root.want(uid, damaged)
        status, length, body = srv.get(uid)
        if not want:
            assert status == 400, (uid, status, body)
            continue
        assert status == 200 and length == len(body), (uid, status, length, len(body))
        check_answer(body, want, "http " + uid)
        if uid in hit:
            readable_by_libpcap(tmp, body, len(want))
        r = search(root.path, uid)
        check_answer(r.stdout, want, "search " + uid)
        # A search that left records out does not end as if complete.
        assert r.returncode == (1 if uid in hit else 0), (uid, r.returncode, r.stderr)
    assert "Index names bytes its segment does not hold; left out" in st.text(srv.log)
    status, _, body = srv.get(only)
    assert status == 400 and b"holds other bytes than the records its index names there" in body, (status, body)
    srv.stop()


def scenario_cut(tmp):
    root = Root(tmp)
    i = 3
    seg = root.seg(i)
    data = open(seg, "rb").read()
    # Record boundaries of the segment, and which run each record is in.
    starts, pos = [], 24
    while pos < len(data):
        starts.append(pos)
        pos += 16 + struct.unpack_from("<I", data, pos + 8)[0]
    k = len(starts) * 2 // 3
    cut = starts[k] + 10
    with open(seg, "r+b") as f:
        f.truncate(cut)
    r = subprocess.run([SKERROW, "cat", seg], capture_output=True, timeout=60)
    assert r.returncode == 1, r.stderr
    assert ("Failed to read %s: it ends inside the record at byte %d" % (seg, starts[k])).encode() in r.stderr, r.stderr
    assert r.stdout == data[:starts[k]], (len(r.stdout), starts[k])
    junk = os.path.join(tmp, "junk.pcap")
    with open(junk, "wb") as f:
        f.write(os.urandom(5000))
    r = subprocess.run([SKERROW, "cat", junk], capture_output=True, timeout=60)
    assert r.returncode == 1 and r.stdout == b"", (r.returncode, len(r.stdout))
    assert ("Failed to read %s: it does not begin with a PCAP header" % junk).encode() in r.stderr, r.stderr
    # A record that captures more than PCAP readers take, after a whole one
    # past the snap length of the header (which the writer takes too).
    big = os.path.join(tmp, "big.pcap")
    whole = struct.pack("<IIII", 1, 2, 70000, 70000) + b"x" * 70000
    with open(big, "wb") as f:
        f.write(data[:24] + whole + struct.pack("<IIII", 1, 2, 300000, 300000) + b"y" * 1000)
    r = subprocess.run([SKERROW, "cat", big], capture_output=True, timeout=60)
    assert r.returncode == 1 and r.stdout == data[:24] + whole, (r.returncode, len(r.stdout))
    assert ("Failed to read %s: the record at byte %d captures 300000 bytes, more than PCAP readers take "
            "(262144)" % (big, 24 + len(whole))).encode() in r.stderr, r.stderr

    # The runs wholly before the cut are served, the others are not.
    lost = {u: 0 for u in UIDS}
    rec = 0
    for uid, n in root.runs[i]:
        if rec + n > k:
            lost[uid] += n
        rec += n
    srv = Server(tmp, "http", ["-root", root.path])
    st.wait_for(lambda: "Index done" in st.text(srv.log), 60, "the indexing pass", srv.log)
    for uid in UIDS:
        kept = root.sent[uid][i][:len(root.sent[uid][i]) - lost[uid]]
        want = sorted(root.want(uid, (i,)) + kept)
        status, length, body = srv.get(uid)
        assert status == 200 and length == len(body), (uid, status, length, len(body))
        check_answer(body, want, "http " + uid)
    srv.stop()


def damage_sorted(root, which):
    """Cuts the first sorted index inside a record, overwrites the second
    with random bytes of its size."""
    first, second = (root.seg(i) + ".index.optimized" for i in which)
    size = os.path.getsize(first)
    with open(first, "r+b") as f:
        f.truncate(size // 80 * 40 + 13)
    with open(second, "wb") as f:
        f.write(os.urandom(os.path.getsize(second)))


def scenario_sorted(tmp):
    damaged = (0, 3)
    for keep_index in (True, False):
        sub = os.path.join(tmp, "kept" if keep_index else "gone")
        os.makedirs(sub)
        root = Root(sub)
        index_once(sub, root.path)
        hit = root.holders(0) | root.holders(3)
        srv = Server(sub, "http", ["-root", root.path])
        try:
            # The first lookup finds every sorted index whole in its database.
            status, length, body = srv.get(UIDS[0])
            check_answer(body, root.want(UIDS[0]), "before the damage")
            if not keep_index:
                for i in damaged:
                    os.unlink(root.seg(i) + ".index")
            damage_sorted(root, damaged)
            for uid in UIDS:
                status, length, body = srv.get(uid)
                rest = root.want(uid, damaged)
                if status == 400:
                    # Nothing else holds it: not "Not found".
                    assert not keep_index and not rest and (b"does not hold" in body or b"cut short" in body), \
                        (uid, status, body)
                else:
                    assert status == 200 and length == len(body), (uid, status, length, len(body))
                    # What the damaged indexes could not give, perhaps with what
                    # they still gave (the records before the cut, and all once
                    # made again): each record once.
                    check_part(body, rest, root.want(uid), "http " + uid)
                r = search(root.path, uid)
                if keep_index:
                    # The segment indexes stand in for the damaged ones.
                    assert r.returncode == 0, (uid, r.stderr[-2000:])
                    check_answer(r.stdout, root.want(uid), "search " + uid)
                else:
                    assert r.returncode == (1 if uid in hit else 0), (uid, r.returncode, r.stderr[-2000:])
                    check_part(r.stdout, rest, root.want(uid), "search " + uid)
            assert "Sorted index does not hold what it should" in st.text(srv.log), st.text(srv.log)[-3000:]
            if keep_index:
                st.wait_for(lambda: st.text(srv.log).count("Damaged sorted index made again from its segment's index")
                            >= 2, 60, "the sorted indexes made again", srv.log)
                for uid in UIDS:
                    status, length, body = srv.get(uid)
                    assert status == 200 and length == len(body), (uid, status, length, len(body))
                    check_answer(body, root.want(uid), "http, made again " + uid)
            else:
                st.wait_for(lambda: "Damaged sorted index cannot be made again: its segment's index is gone"
                            in st.text(srv.log), 60, "the sorted indexes found beyond making again", srv.log)
        finally:
            srv.stop()


def shipped(tmp):
    """A root of two segments uploaded to a local bucket: the root, the
    bucket and the object-store flags."""
    segments = [(DAY1 + "/w0-a.pcap", ""), (DAY1 + "/w0-b.pcap", "")]
    root = Root(tmp, segments)
    bucket = os.path.join(tmp, "bucket")
    flags = ["-os-impl=local", "-os-bucket=" + bucket, "-os-path=sensorA"]
    copies = [os.path.join(root.path, "indexes", "sensorA", DAY1, os.path.basename(s) + ".zip.uids")
              for s, _ in segments]
    st.upload(SKERROW, root.path, flags, copies, os.path.join(tmp, "upload.log"))
    return root, bucket, flags


def scenario_archive(tmp):
    root, bucket, flags = shipped(tmp)
    # The first archive's index, with every offset past the archive's end.
    uids = os.path.join(bucket, "sensorA", DAY1, "w0-a.pcap.zip.uids")
    past = os.path.getsize(uids[:-len(".uids")])
    d = bytearray(open(uids, "rb").read())
    for at in range(0, len(d), 46):
        off, clen, ulen = struct.unpack_from("<III", d, at + 34)
        struct.pack_into("<III", d, at + 34, off + past, clen, ulen * 997)
    open(uids, "wb").write(bytes(d))
    central = os.path.join(tmp, "central")
    r = subprocess.run([SKERROW, "sync", "-root", central, *flags, "-sync-full"], capture_output=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert open(os.path.join(central, "indexes", "sensorA", DAY1, "w0-a.pcap.zip.uids"), "rb").read() == bytes(d)
    srv = Server(tmp, "http", ["-root", central, "-finder=os", *flags])
    second = root.holders(1)
    for uid in UIDS:
        status, length, body = srv.get(uid)
        if uid not in second | root.holders(0):
            assert (status, body) == (404, b"Not found\n"), (uid, status, body)
            continue
        if uid not in second:
            # All its records lay in the archive its index does not describe.
            assert status == 400 and b"names members that its archive does not hold" in body, (uid, status, body)
            continue
        assert status == 200 and length == len(body), (uid, status, length, len(body))
        check_answer(body, root.want(uid, (0,)), "http " + uid)
    assert "names bytes its archive does not hold" in st.text(srv.log), st.text(srv.log)[-3000:]
    srv.stop()


def scenario_unreadable(tmp):
    root, bucket, flags = shipped(tmp)
    day = os.path.join(bucket, "sensorA", DAY1)
    with open(os.path.join(day, "a-garbage.pcap.zip.uids"), "wb") as f:
        f.write(os.urandom(100))
    open(os.path.join(day, "b-empty.pcap.zip.uids"), "wb").close()
    os.makedirs(os.path.join(day, "c-dir.pcap.zip.uids", "inside"))
    central = os.path.join(tmp, "central")
    r = subprocess.run([SKERROW, "sync", "-root", central, *flags, "-sync-full"], capture_output=True,
                       timeout=120)
    err = r.stderr.decode()
    assert r.returncode == 0 and err.splitlines()[-1].endswith(" done"), err
    skipped = "Skipping object: sensorA/%s/c-dir.pcap.zip.uids: Copy: read %s/c-dir.pcap.zip.uids: Is a directory" % (
        DAY1, day)
    assert skipped in err, err
    assert "Failed to sync sensor: sensorA: an index could not be copied: " in err, err
    got = os.path.join(central, "indexes", "sensorA", DAY1)
    assert sorted(os.listdir(got)) == ["a-garbage.pcap.zip.uids", "b-empty.pcap.zip.uids", "w0-a.pcap.zip.uids",
                                       "w0-b.pcap.zip.uids"], sorted(os.listdir(got))
    srv = Server(tmp, "http", ["-root", central, "-finder=os", *flags])
    for uid in UIDS:
        status, length, body = srv.get(uid)
        if not root.want(uid):
            assert (status, body) == (404, b"Not found\n"), (uid, status, body)
            continue
        assert status == 200 and length == len(body), (uid, status, length, len(body))
        check_answer(body, root.want(uid), "http " + uid)
    srv.stop()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        globals()["scenario_" + SCENARIO](tmp)
    print("ok", SCENARIO)
