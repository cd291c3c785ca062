#!/usr/bin/python3
"""`skerrow http -finder=hybrid` serves each segment of a UID from local disk
while its segment file is there and from its archive once it is not, each
record once.

Segments are laid out as the write path and the janitor leave them, shipped
to a local bucket by `skerrow upload`, indexed into their days' databases
by a first server, and then taken away as retention takes them (the segment
file alone, its indexes too, the local copy of its archive's index too, the
whole day) or damaged, beside segments shipped later or still being
written. The hybrid server serves every UID with exactly the records sent
for it, from where each segment still is: with the bucket hidden, the UIDs
whose segments are all on disk are still served (so they came from there).

    hybrid_choice_test.py <skerrow> <store_retrieval_fixture>
"""
import http.client
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
import storetest as st  # noqa: E402

SKERROW, FIXTURE = sys.argv[1], sys.argv[2]
DAY, OLD_DAY = "2024-03-01", "2024-02-28"

# What is taken from a segment: the segment file, its indexes, the local
# copy of its archive's index (its day's database still names it), the
# whole day directory (database and all), or its bytes replaced by others.
SEG, INDEXES, COPY, DAYDIR, DAMAGE = "seg", "indexes", "copy", "daydir", "damage"

# uid, its segments (name, compressed, what is taken), where it must come from
CASES = [
    ("CHYKEPT001", [("w0-kept.pcap", False, [])], "fsfinder"),
    ("CHYKEPTS21", [("w0-kepts2.pcap.s2", True, [])], "fsfinder"),
    ("CHYGONE001", [("w0-gone.pcap", False, [SEG, INDEXES])], "osfinder"),
    ("CHYS2GONE1", [("w0-s2gone.pcap.s2", True, [SEG, INDEXES])], "osfinder"),
    ("CHYSEGONLY", [("w0-segonly.pcap", False, [SEG])], "osfinder"),
    ("CHYS2SEGON", [("w0-s2segonly.pcap.s2", True, [SEG])], "osfinder"),
    ("CHYSPLIT01", [("w0-split1.pcap", False, [SEG, INDEXES]), ("w0-split2.pcap", False, [])],
     "fsfinder and osfinder"),
    # Retention under way: the oldest segments gone one step further each.
    ("CHYRETAIN1", [("w1-ret1.pcap", False, [SEG, INDEXES, COPY]), ("w1-ret2.pcap.s2", True, [SEG, INDEXES, COPY]),
                    ("w1-ret3.pcap", False, [SEG, INDEXES]), ("w1-ret4.pcap", False, [SEG]),
                    ("w1-ret5.pcap", False, []), ("w1-ret6.pcap.s2", True, [])], "fsfinder and osfinder"),
    ("CHYCOPYGON", [("w0-copygone.pcap", False, [SEG, INDEXES, COPY])], "fsfinder and osfinder"),
    ("CHYDAMAGED", [("w0-damaged.pcap", False, [DAMAGE]), ("w0-undamaged.pcap", False, [])],
     "fsfinder and osfinder"),
    ("CHYOLDDAY1", [(OLD_DAY + "/w0-oldday.pcap", False, [DAYDIR]), ("w0-today.pcap", False, [])],
     "fsfinder and osfinder"),
]
# Segments made after the upload: one finished and one still being written,
# both only on local disk, beside archived ones of the same UID.
LATER = [("CHYRETAIN1", "w1-ret7.pcap", "sorted"), ("CHYRETAIN1", "w1-ret8.pcap", "open"),
         ("CHYCOPYGON", "w0-copylater.pcap", "open")]


def seg_path(root, name):
    return os.path.join(root, name if "/" in name else os.path.join(DAY, name))


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=15) as r:
            length = int(r.headers.get("Content-Length", "-1"))
            try:
                return r.status, length, r.read()
            except http.client.IncompleteRead as e:
                return r.status, length, e.partial
    except urllib.error.HTTPError as e:
        return e.code, -1, e.read()
    except OSError as e:
        return None, -1, str(e).encode()


class Server:
    def __init__(self, tmp, name, args):
        self.log = os.path.join(tmp, name + ".log")
        with open(self.log, "w") as f:
            self.proc = subprocess.Popen([SKERROW, "http", "-debug", "-http-bind=127.0.0.1:0", *args],
                                         stdout=subprocess.DEVNULL, stderr=f)
        self.port = st.wait_for(lambda: (lambda m: int(m.group(1)) if m else None)(
            re.search(r"HTTP API Listening .*port=(\d+)", st.text(self.log))), 30, "the server", self.log)
        st.wait_for(lambda: " Index done " in st.text(self.log), 60, "the startup indexing pass", self.log)

    def url(self, uid):
        return "http://127.0.0.1:%d/skerry/v2/%s.pcap" % (self.port, uid)

    def stop(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)


def layout(root, exp, segments, first=0):
    """Lays out the segments, numbering their records' tags from `first`."""
    lines = []
    for n, (uid, name, s2, how) in enumerate(segments, first):
        lines.append("segment %s%s" % (os.path.relpath(seg_path(root, name), root), " s2" if s2 else ""))
        lines.append("rec %s 2 %s-%d 200" % (uid, uid, n))
        lines.append("rec COTHER%04d 1 other" % n)
        lines.append("rec %s 1 %s-%d-b" % (uid, uid, n))
        lines.append("close " + how)
    lines.append("expect " + exp)
    subprocess.run([FIXTURE, root], input=("\n".join(lines) + "\n").encode(), check=True, timeout=60)


def main():
    with tempfile.TemporaryDirectory(prefix="hybrid-") as tmp:
        root, bucket = (os.path.join(tmp, n) for n in ("root", "bucket"))
        os_flags = ["-os-impl=local", "-os-bucket=" + bucket, "-os-path=sensorA"]
        shipped = [(uid, name, s2, "queue") for uid, segs, _ in CASES for name, s2, _ in segs]
        layout(root, os.path.join(tmp, "expected1"), shipped)

        def copy_of(name):
            day = os.path.basename(os.path.dirname(seg_path(root, name)))
            base = os.path.basename(name)
            return os.path.join(root, "indexes", "sensorA", day, (base[:-3] if base.endswith(".s2") else base)
                                + ".zip.uids")
        st.upload(SKERROW, root, os_flags, [copy_of(name) for _, segs, _ in CASES for name, _, _ in segs],
                  os.path.join(tmp, "upload.log"))
        layout(root, os.path.join(tmp, "expected2"), [(uid, name, False, how) for uid, name, how in LATER],
               len(shipped))

        def want(uid):
            out = b""
            for d in ("expected1", "expected2"):
                p = os.path.join(tmp, d, uid + ".records")
                if os.path.exists(p):
                    out += open(p, "rb").read()
            return sorted(st.records(out))

        # The days' databases name every sorted index before retention
        # takes any.
        Server(tmp, "index", ["-root=" + root]).stop()
        for uid, segs, _ in CASES:
            for name, _, taken in segs:
                seg = seg_path(root, name)
                if SEG in taken:
                    os.unlink(seg)
                if INDEXES in taken:
                    os.unlink(seg + ".index")
                    os.unlink(seg + ".index.optimized")
                if COPY in taken:
                    os.unlink(copy_of(name))
                if DAYDIR in taken:
                    shutil.rmtree(os.path.dirname(seg))
                if DAMAGE in taken:
                    size = os.path.getsize(seg)
                    with open(seg, "r+b") as f:
                        f.seek(24)
                        f.write(random.Random(7).randbytes(size - 24))

        srv = Server(tmp, "hybrid", ["-root=" + root, "-finder=hybrid", *os_flags])
        try:
            shutil.move(bucket, bucket + ".hidden")
            for uid, _, side in CASES:
                if side != "fsfinder":
                    continue
                status, length, body = get(srv.url(uid))
                assert status == 200 and length == len(body), (uid, status, length, body[:80])
                assert body[:24] == st.HEADER and sorted(st.records(body[24:])) == want(uid), uid
            shutil.move(bucket + ".hidden", bucket)

            for uid, _, side in CASES:
                before = len(st.text(srv.log))
                status, length, body = get(srv.url(uid))
                lines = st.text(srv.log)[before:]
                assert status == 200 and length == len(body), (uid, status, length, len(body), lines[-3000:])
                got = st.records(body[24:])
                assert body[:24] == st.HEADER and sorted(got) == want(uid), (
                    uid, len(got), len(set(got)), len(want(uid)), lines[-3000:])
                assert ("GetFile- Use %s. UID=%s " % (side, uid)) in lines, (uid, side, lines[-3000:])
            log = st.text(srv.log)
            # The index whose local copy was taken came from the bucket,
            # once for the size and the stream of a download.
            fetched = re.findall(r"Fetched (sensorA/%s/w0-copygone\.pcap\.zip\.uids) \(" % DAY, log)
            assert len(fetched) == 1, fetched
            # The records come in the order of their segments, day by day.
            _, _, body = get(srv.url("CHYRETAIN1"))
            tags = [re.search(rb"(CHYRETAIN1-\d+)", r).group(1) for r in st.records(body[24:])]
            assert tags == sorted(tags, key=lambda t: int(t.split(b"-")[1])), tags

            # This finder searches no ranges: the range download says so,
            # never as a capture with no packet.
            # The log says so in the range route's words for its failures.
            before = len(st.text(srv.log))
            status, _, body = get("http://127.0.0.1:%d/skerry/range/?start=A&end=Z" % srv.port)
            assert status == 400 and body.startswith(b"Error searching for range: "), (status, body[:80])
            lines = st.wait_for(lambda: (lambda t: t if "failed to search" in t else None)(st.text(srv.log)[before:]),
                                30, "the range's failure in the log", srv.log)
            assert re.search(r"ERR failed to search .*error=\"?Not implemented", lines), lines[-2000:]
            assert "error searching for range" not in st.text(srv.log)
        finally:
            srv.stop()
    print("ok")


if __name__ == "__main__":
    main()
