#!/usr/bin/python3
"""Downloads of archived UIDs that wait on an object store that has stalled
keep nobody else waiting: `skerrow http -finder=os` and `-finder=hybrid`
over an S3 endpoint that takes every connection and never answers (a real
TCP listener on loopback) answer the search page, a UID that no archive
holds, a UID on local disk and its search page while 32 downloads of
archived UIDs wait on the store.

    stalled_store_test.py <skerrow> <store_retrieval_fixture>
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

import stalledstore

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
import storetest as st  # noqa: E402

SKERROW, FIXTURE = sys.argv[1], sys.argv[2]
ARCHIVED = ["CARCH%05d" % i for i in range(32)]


def exchange(port, request, timeout=20):
    """The reply to `request` on a new connection, read to the server's
    close; None when none came within `timeout`."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(request)
        got = b""
        while True:
            b = s.recv(1 << 20)
            if not b:
                return got
            got += b
    except socket.timeout:
        return None
    finally:
        s.close()


def get(port, path):
    return exchange(port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())


class StalledStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.exp = os.path.join(cls.tmp.name, "expected")
        cls.root = stalledstore.archived_root(SKERROW, FIXTURE, cls.tmp.name, ARCHIVED, ["CLOCAL001"], cls.exp)
        # The sensor's archives are now in an S3 bucket whose endpoint never
        # answers.
        cls.store = stalledstore.NeverAnswers()
        stalledstore.point_marker(cls.root, cls.store.endpoint)

    @classmethod
    def tearDownClass(cls):
        cls.store.close()
        cls.tmp.cleanup()

    def serve(self, finder):
        log = os.path.join(self.tmp.name, finder + ".log")
        with open(log, "w") as f:
            srv = subprocess.Popen([SKERROW, "http", "-root=" + self.root, "-finder=" + finder, "-debug",
                                    "-http-bind=127.0.0.1:0", *stalledstore.server_flags(self.store.endpoint)],
                                   stdout=subprocess.DEVNULL, stderr=f, env=stalledstore.server_env())

        def stop():
            srv.kill()
            srv.wait(timeout=10)
        self.addCleanup(stop)
        port = st.wait_for(lambda: (lambda m: int(m.group(1)) if m else None)(
            re.search(r"HTTP API Listening .*port=(\d+)", st.text(log))), 30, "the server", log)
        if finder == "hybrid":
            st.wait_for(lambda: " Index done " in st.text(log), 60, "the startup indexing pass", log)
            stalledstore.leave_local_disk(self.root)
        return port, log

    def stall(self, port, log):
        """32 downloads of archived UIDs, sent and left waiting on the store."""
        before = len(self.store.held)
        waiting = []
        for u in ARCHIVED:
            c = socket.create_connection(("127.0.0.1", port), timeout=30)
            c.sendall(b"GET /skerry/v2/%s.pcap HTTP/1.1\r\nHost: x\r\n\r\n" % u.encode())
            waiting.append(c)
            self.addCleanup(c.close)
        st.wait_for(lambda: len(self.store.held) > before, 30, "a request to the store", log)
        return waiting

    def check_unanswered(self, waiting):
        for c in waiting:
            c.setblocking(False)
            try:
                self.assertFalse(c.recv(1), "a download waiting on the store was answered")
            except BlockingIOError:
                pass

    def test_os_finder_answers_what_needs_no_store(self):
        port, log = self.serve("os")
        waiting = self.stall(port, log)
        for path, status, body in [("/ui/", b"200", b"PCAP search"), ("/skerry/v2/CNOWHERE1.pcap", b"404", b"Not found"),
                                   ("/metrics", b"303", b"")]:
            with self.subTest(path=path):
                got = get(port, path)
                self.assertIsNotNone(got, "no answer while downloads wait on the store")
                self.assertTrue(got.startswith(b"HTTP/1.1 " + status), got[:200])
                self.assertIn(body, got)
        self.check_unanswered(waiting)

    def test_hybrid_finder_serves_local_uids(self):
        port, log = self.serve("hybrid")
        waiting = self.stall(port, log)
        with open(os.path.join(self.exp, "CLOCAL001.records"), "rb") as f:
            want = st.HEADER + f.read()
        got = get(port, "/skerry/v2/CLOCAL001.pcap")
        self.assertIsNotNone(got, "no answer while downloads wait on the store")
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertEqual(body, want)
        got = get(port, "/ui/?uid=CLOCAL001")
        self.assertIsNotNone(got, "no answer while downloads wait on the store")
        self.assertIn(b"Results for", got)
        self.check_unanswered(waiting)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
