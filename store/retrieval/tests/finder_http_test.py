#!/usr/bin/python3
"""`skerrow http -finder=os` and `-finder=hybrid` over a segment shipped by
`skerrow upload` to a local bucket serve the UID's packets and leave nothing
of a request behind when killed in the middle of it; an unknown finder name
stops the server with a clear error."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
from storetest import records, text, upload  # noqa: E402

SKERROW, FIXTURE = sys.argv[1], sys.argv[2]


class FinderByName(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "root")
        cls.exp = os.path.join(cls.tmp.name, "expected")
        cls.os_flags = ["-os-impl=local", "-os-bucket=" + os.path.join(cls.tmp.name, "bucket"),
                        "-os-path=sensorA"]
        # CBIGOS001 decodes to about 16 MiB, more than the socket buffers of
        # a client that never reads take.
        layout = ("segment 2024-03-01/w0-a.pcap\nrec CFINDOS01 3 osa\nrec COTHER001 1 oth\n"
                  "rec CFINDOS01 1 osb\n" +
                  "".join("rec CBIGOS001 100 big%d 1400\n" % i for i in range(115)) +
                  "close sorted\nexpect %s\n" % cls.exp)
        subprocess.run([FIXTURE, cls.root], input=layout.encode(), check=True, timeout=60)
        # The upload subcommand keeps watching for new segments: it is stopped
        # once the archive's index copy is in place.
        uids = os.path.join(cls.root, "indexes", "sensorA", "2024-03-01", "w0-a.pcap.zip.uids")
        upload(SKERROW, cls.root, cls.os_flags, [uids], os.path.join(cls.tmp.name, "upload.log"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def serve(self, name, env=None):
        log = open(os.path.join(self.tmp.name, name + ".log"), "w+")
        srv = subprocess.Popen([SKERROW, "http", "-root", self.root, "-finder=" + name,
                                *self.os_flags, "-http-bind", "127.0.0.1:0", "-debug"],
                               stdout=subprocess.DEVNULL, stderr=log, env=env)
        self.srv = srv
        self.addCleanup(log.close)
        self.addCleanup(srv.wait, 10)
        self.addCleanup(srv.kill)
        # The hybrid finder's first refresh, made by the first request, takes
        # the day's UID database into its lookups only once the background
        # pass has created it; else the UID is not found for 30 s.
        deadline = time.time() + 30
        while time.time() < deadline:
            m = re.search(r"HTTP API Listening .*port=(\d+)", text(log.name))
            if m and (name != "hybrid" or " Index done " in text(log.name)):
                return int(m.group(1))
            self.assertIsNone(srv.poll(), text(log.name))
            time.sleep(0.05)
        self.fail("server did not start:\n" + text(log.name))

    def test_object_store_finders_serve_the_uid(self):
        with open(os.path.join(self.exp, "CFINDOS01.records"), "rb") as f:
            want = f.read()
        for name in ("os", "hybrid"):
            with self.subTest(finder=name):
                port = self.serve(name)
                # The hybrid server was asked nothing before its indexing
                # pass had made the day's database, so its first refresh
                # takes the database in; the deadline only keeps a broken
                # server from hanging the test.
                body, deadline = b"", time.time() + 45
                while time.time() < deadline:
                    got = subprocess.run(["curl", "-sS", "-f", "--max-time", "10",
                                          "http://127.0.0.1:%d/skerry/v2/CFINDOS01.pcap" % port],
                                         capture_output=True, timeout=30)
                    body = got.stdout
                    if got.returncode == 0:
                        break
                    time.sleep(0.2)
                self.assertEqual(body[:4], b"\xd4\xc3\xb2\xa1")
                self.assertEqual(sorted(records(body[24:])), sorted(records(want)))

    def test_a_request_killed_midway_leaves_no_files(self):
        # The server ends by a signal while a client that never reads holds
        # a download open: the member being streamed is in a temporary file
        # then, and none may be left in the temporary directory.
        for name, sig in [("os", signal.SIGKILL), ("os", signal.SIGTERM)]:
            with self.subTest(finder=name, signal=sig.name):
                tmpdir = tempfile.mkdtemp(dir=self.tmp.name)
                port = self.serve(name, env=dict(os.environ, TMPDIR=tmpdir))
                log = os.path.join(self.tmp.name, name + ".log")
                c = socket.socket()
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                c.connect(("127.0.0.1", port))
                c.sendall(b"GET /skerry/v2/CBIGOS001.pcap HTTP/1.1\r\nHost: x\r\n\r\n")
                self.addCleanup(c.close)
                deadline = time.time() + 30
                while "Reading segment" not in text(log) and time.time() < deadline:
                    time.sleep(0.05)
                self.assertIn("Reading segment", text(log))
                # The member is open in the server while it is streamed.
                fds = "/proc/%d/fd" % self.srv.pid
                held = [t for t in (os.readlink(os.path.join(fds, f)) for f in os.listdir(fds))
                        if t.startswith(tmpdir)]
                self.assertTrue(held, "no temporary file open")
                self.srv.send_signal(sig)
                self.srv.wait(timeout=30)
                left = [os.path.relpath(os.path.join(d, f), tmpdir)
                        for d, ds, fs in os.walk(tmpdir) for f in fs + ds]
                self.assertEqual(left, [])

    def test_unknown_finder_name_stops_the_server(self):
        r = subprocess.run([SKERROW, "http", "-root", self.root, "-finder=Os",
                            "-http-bind", "127.0.0.1:0"], capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Invalid Finder: Os", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
