#!/usr/bin/python3
"""`skerrow allinone` serves each packet of a UID once while the segment
that holds it goes from being written to finished, sorted and in its day's
UID database, within the finder's 30 s between refreshes: the download made
while the segment was live opened its index as one being written, and the
downloads after its sorted copy reached the day's database (GET, HEAD's
Content-Length, the range download) still have each packet once.

    served_once_test.py <skerrow> <testsend>
"""
import glob
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
import storetest as st  # noqa: E402

SKERROW = sys.argv[1]
UID = "Conce0001x"
SEGMENT_BYTES = 262144


def request(method, url):
    req = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def segments(root):
    return sorted(glob.glob(os.path.join(root, "20*", "*.pcap")))


def indexed_bytes(index, uid):
    """The bytes the index file names for `uid` so far."""
    try:
        with open(index, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return 0
    field = uid.encode().ljust(32, b"\0")
    return sum(struct.unpack_from("<I", data, at + 36)[0] for at in range(0, len(data) - 39, 40)
               if data[at:at + 32] == field)


def indexed(log):
    """How many sorted indexes the background task has added so far."""
    return sum(int(n) for n in re.findall(r"fast index done .*?indexed=(\d+)", st.text(log)))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root, sock = os.path.join(tmp, "data"), os.path.join(tmp, "pkt.sock")
        http = st.free_port()
        log = os.path.join(tmp, "allinone.log")
        with open(log, "w") as errf:
            proc = subprocess.Popen([SKERROW, "allinone", "-root=" + root, "-pkt-bind=" + sock,
                                     "-pkt-socket-mode=0600", "-http-bind=127.0.0.1:%d" % http,
                                     "-segment-bytes=%d" % SEGMENT_BYTES, "-writer-buffer-size=4096",
                                     "-cleanup-interval=1s", "-debug"], stderr=errf)
        try:
            run(root, sock, http, log)
        except BaseException:
            print("---- allinone.log (last lines)\n" + "".join(st.text(log).splitlines(True)[-60:]))
            raise
        finally:
            st.stop(proc, log)
    print("ok")


def run(root, sock, http, log):
    c = st.connect(sock, time.time() + 30)
    filler = [0]

    def fill_until(done, what):
        """Sends filler records of other UIDs (before UID in byte order)
        until `done()`."""
        deadline = time.time() + 90
        while not done():
            assert time.time() < deadline, "timed out waiting for " + what
            for _ in range(8):
                i = filler[0]
                filler[0] += 1
                c.sendall(st.frame("Cfill%05dx" % i, [(1700000000 + i, 0, bytes([i % 251]) * 1000)]))
            time.sleep(0.02)

    # A first segment, finished, sorted and in the day's new database.
    fill_until(lambda: len(segments(root)) >= 2, "a second segment")
    st.wait_for(lambda: indexed(log) >= 1 and glob.glob(os.path.join(root, "20*", "day.index.pdb")), 60,
                "the first segment in the day's database")
    live = segments(root)[-1]
    assert not os.path.exists(live + ".index.optimized")

    # Forty packets of one UID in the live segment.
    sent = [(1700001000 + i, i, bytes([65 + i % 26]) * 300) for i in range(40)]
    for p in sent:
        c.sendall(st.frame(UID, [p]))
    want = [st.pcap_record(p) for p in sent]
    url = "http://127.0.0.1:%d/skerry/v2/%s.pcap" % (http, UID)
    range_url = "http://127.0.0.1:%d/skerry/range/?start=%s&end=%s" % (http, UID, UID[:-1] + "y")

    def download():
        status, _, body = request("GET", url)
        if status == 404:  # nothing flushed yet
            return None
        assert status == 200 and body[:24] == st.HEADER, (status, body[:24])
        return st.records(body[24:])

    # Filler until the writer has written their index records (a full
    # index buffer is written at once, not at the next flush).
    fill_until(lambda: indexed_bytes(live + ".index", UID) == sum(len(r) for r in want),
               "the index records of the 40 packets")
    assert segments(root)[-1] == live
    # The first download refreshes the finder, which opens the live
    # segment's index as one being written.
    assert download() == want
    first = time.time()

    # The live segment filled, and one more record so that its index is
    # finished; then sorted and added to the day's database.
    fill_until(lambda: len(segments(root)) >= 3, "a third segment")
    c.sendall(st.frame("Cfill%05dx" % filler[0], [(1700009999, 0, b"z" * 1000)]))
    st.wait_for(lambda: os.path.exists(live + ".index.optimized") and not os.path.exists(live + ".index.opened")
                and indexed(log) >= 2, 60, "the second segment in the day's database")
    # The background task adds a file to a database already searched: the
    # downloads from here on find the sorted copy, with the finder's tables
    # still those of the first download's refresh.
    for _ in range(3):
        got = download()
        assert got == want, "%d packets, %d of them sent" % (len(got), len(want))
        status, headers, body = request("HEAD", url)
        assert status == 200 and body == b""
        assert int(headers["Content-Length"]) == 24 + sum(len(r) for r in want), headers["Content-Length"]
        status, _, body = request("GET", range_url)
        assert status == 200, status
        got = st.records(body[24:])
        assert got == want, "range: %d packets, %d of them sent" % (len(got), len(want))
    if time.time() - first > 25:
        print("note: the steps took %.0f s; the finder may have refreshed between them" % (time.time() - first))
    c.close()


if __name__ == "__main__":
    main()
