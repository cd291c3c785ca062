#!/usr/bin/python3
"""`skerrow http -finder=hybrid` picks local disk while the local files hold
the UID and the archives once they do not.

Segments are laid out as the write path and the janitor leave them, shipped
to a local bucket by `skerrow upload`, and then served by one hybrid server
while the test takes things away: with the bucket hidden a UID whose
segment is on disk is still served (so it came from local disk); with the
segment's files deleted, or the segment file alone, or one of two segments
of a UID, the UID is still served whole (so it came from the archives).

    hybrid_choice_test.py <skerrow> <store_retrieval_fixture>
"""
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
import storetest as st  # noqa: E402

SKERROW, FIXTURE = sys.argv[1], sys.argv[2]
DAY = "2024-03-01"

# uid, its segments (name, compressed), the files taken away, where it must come from
CASES = [
    ("CHYKEPT001", [("w0-kept.pcap", False)], [], "fsfinder"),
    ("CHYKEPTS21", [("w0-kepts2.pcap.s2", True)], [], "fsfinder"),
    ("CHYGONE001", [("w0-gone.pcap", False)], ["", ".index", ".index.optimized"], "osfinder"),
    ("CHYS2GONE1", [("w0-s2gone.pcap.s2", True)], ["", ".index", ".index.optimized"], "osfinder"),
    ("CHYSEGONLY", [("w0-segonly.pcap", False)], [""], "osfinder"),
    ("CHYS2SEGON", [("w0-s2segonly.pcap.s2", True)], [""], "osfinder"),
    ("CHYSPLIT01", [("w0-split1.pcap", False), ("w0-split2.pcap", False)],
     ["", ".index", ".index.optimized"], "osfinder"),
]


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


def main():
    with tempfile.TemporaryDirectory(prefix="hybrid-") as tmp:
        root, exp, bucket = (os.path.join(tmp, n) for n in ("root", "expected", "bucket"))
        os_flags = ["-os-impl=local", "-os-bucket=" + bucket, "-os-path=sensorA"]
        layout = []
        for n, (uid, segs, _, _) in enumerate(CASES):
            for k, (name, s2) in enumerate(segs):
                layout.append("segment %s/%s%s" % (DAY, name, " s2" if s2 else ""))
                layout.append("rec %s %d %s-%d 200" % (uid, 2 + k, uid, k))
                layout.append("rec COTHER%04d 1 other" % (10 * n + k))
                layout.append("rec %s 1 %s-%d-b" % (uid, uid, k))
                layout.append("close queue")
        layout.append("expect " + exp)
        subprocess.run([FIXTURE, root], input=("\n".join(layout) + "\n").encode(), check=True, timeout=60)

        copies = [os.path.join(root, "indexes", "sensorA", DAY,
                               (name[:-3] if name.endswith(".s2") else name) + ".zip.uids")
                  for _, segs, _, _ in CASES for name, _ in segs]
        st.upload(SKERROW, root, os_flags, copies, os.path.join(tmp, "upload.log"))

        log = os.path.join(tmp, "hybrid.log")
        with open(log, "w") as f:
            srv = subprocess.Popen([SKERROW, "http", "-root=" + root, "-finder=hybrid", "-debug",
                                    "-http-bind=127.0.0.1:0", *os_flags], stdout=subprocess.DEVNULL, stderr=f)
        try:
            port = st.wait_for(lambda: (lambda m: int(m.group(1)) if m else None)(
                re.search(r"HTTP API Listening .*port=(\d+)", st.text(log))), 30, "the server", log)
            url = "http://127.0.0.1:%d/skerry/v2/%%s.pcap" % port

            def want(uid):
                with open(os.path.join(exp, uid + ".records"), "rb") as f:
                    return st.HEADER + f.read()

            # The background pass adds the sorted indexes to the day's UID
            # database one by one, in name order, and a file deleted below
            # before the pass reaches it would end the pass. The first request
            # refreshes the finder: made before the pass has created the
            # database, it would leave the database out of the lookups until
            # the next refresh, 30 s later.
            st.wait_for(lambda: " Index done " in st.text(log), 60, "the startup indexing pass", log)
            assert get(url % CASES[0][0])[0] == 200, st.text(log)[-3000:]
            assert ("GetFile- Use fsfinder. UID=" + CASES[0][0]) in st.text(log), st.text(log)[-3000:]

            shutil.move(bucket, bucket + ".hidden")
            for uid, _, removed, side in CASES:
                if removed:
                    continue
                status, length, body = get(url % uid)
                assert status == 200 and body == want(uid) and length == len(body), (uid, status, body[:80])
            shutil.move(bucket + ".hidden", bucket)

            for uid, segs, removed, side in CASES:
                for suffix in removed:
                    os.unlink(os.path.join(root, DAY, segs[0][0] + suffix))
            for uid, _, removed, side in CASES:
                before = len(st.text(log))
                status, length, body = get(url % uid)
                lines = st.text(log)[before:]
                assert status == 200 and body == want(uid) and length == len(body), (
                    uid, status, length, len(body), lines[-3000:])
                assert ("GetFile- Use %s. UID=%s" % (side, uid)) in lines, (uid, side, lines[-3000:])

            # This finder searches no ranges: the range download says so,
            # never as a capture with no packet.
            status, _, body = get("http://127.0.0.1:%d/skerry/range/?start=A&end=Z" % port)
            assert status == 400 and body.startswith(b"Error searching for range: "), (status, body[:80])
        finally:
            srv.kill()
            srv.wait(timeout=10)
    print("ok")


if __name__ == "__main__":
    main()
