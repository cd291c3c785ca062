#!/usr/bin/python3
"""`skerrow http` over a real store root: every download is read by capinfos
and tshark and holds exactly the packets sent for the UID; `skerrow search`
writes the same bytes; the text view, ranges, 404s and redirects."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
import storetest as st  # noqa: E402

SKERROW, FIXTURE = sys.argv[1], sys.argv[2]
HAVE_S2 = len(sys.argv) > 3 and sys.argv[3] == "s2"


def records(data):
    """The packet records of a PCAP stream after its global header."""
    assert data[:4] == b"\xd4\xc3\xb2\xa1", data[:4]
    return st.records(data[24:])


class Store(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "root")
        cls.exp = os.path.join(cls.tmp.name, "expected")
        s2 = "s2" if HAVE_S2 else ""
        layout = f"""
segment 2024-03-01/w0-a.pcap
rec CSPREAD01 3 s-a
rec CONLYONE1 2 one
rec CSPREAD01 1 s-b
close sorted
segment 2024-03-01/w1-a.pcap
rec CLATER001 2 later
close closed
segment 2024-03-02/w0-b.pcap
rec CSPREAD01 2 s-d
close sorted
segment 2024-03-02/w1-b.pcap
rec CSPREAD01 1 s-e
rec CINPROG01 4 prog
close open
"""
        if HAVE_S2:
            layout += f"""
segment 2024-03-02/w0-c.pcap.s2 s2
rec CSTWO0001 5 s2
rec CSPREAD01 2 s-f
rec CSTWO0001 3 s2b
close sorted
segment 2024-03-02/w1-c.pcap.s2 s2
rec CSTWO0001 2 s2c
close open
"""
        layout += f"expect {cls.exp}\n"
        subprocess.run([FIXTURE, cls.root], input=layout.encode(), check=True, timeout=60)
        cls.err = open(os.path.join(cls.tmp.name, "server.log"), "w+")
        cls.srv = subprocess.Popen([SKERROW, "http", "-root", cls.root,
                                    "-http-bind", "127.0.0.1:0", "-debug"],
                                   stdout=subprocess.DEVNULL, stderr=cls.err)
        cls.port = None
        deadline = time.time() + 30
        while time.time() < deadline:
            with open(cls.err.name) as f:
                log = f.read()
            m = re.search(r"HTTP API Listening .*port=(\d+)", log)
            if m and "Index done" in log:
                cls.port = int(m.group(1))
                break
            time.sleep(0.05)
        if cls.port is None:
            cls.srv.kill()
            raise RuntimeError("server did not start:\n" + open(cls.err.name).read())

    @classmethod
    def tearDownClass(cls):
        cls.srv.send_signal(signal.SIGKILL)
        cls.srv.wait(timeout=10)
        cls.err.close()
        cls.tmp.cleanup()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def curl(self, path, *extra):
        out = os.path.join(self.tmp.name, "out.bin")
        head = subprocess.run(["curl", "-sS", "-g", "--max-time", "30", "-o", out, "-D", "-",
                               *extra, self.url(path)], capture_output=True, timeout=60)
        status = int(head.stdout.split(b" ")[1]) if head.stdout else 0
        with open(out, "rb") as f:
            body = f.read()
        return status, head.stdout.decode("latin-1"), body, head.returncode

    def expected(self, uid):
        with open(os.path.join(self.exp, uid + ".records"), "rb") as f:
            return records(b"\xd4\xc3\xb2\xa1" + b"\0" * 20 + f.read())

    def check_pcap(self, data, uid):
        path = os.path.join(self.tmp.name, uid + ".pcap")
        with open(path, "wb") as f:
            f.write(data)
        cap = subprocess.run(["capinfos", "-Mc", path], capture_output=True, text=True, timeout=60)
        self.assertEqual(cap.returncode, 0, cap.stderr)
        want = self.expected(uid)
        self.assertIn("Number of packets:   %d" % len(want), cap.stdout)
        ts = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "tcp.payload"],
                            capture_output=True, text=True, timeout=60)
        self.assertEqual(ts.returncode, 0, ts.stderr)
        self.assertEqual(len(ts.stdout.split()), len(want))
        self.assertEqual(sorted(records(data)), sorted(want))
        return path

    def test_downloads_hold_exactly_the_packets_sent(self):
        uids = ["CSPREAD01", "CONLYONE1", "CINPROG01"] + (["CSTWO0001"] if HAVE_S2 else [])
        for uid in uids:
            with self.subTest(uid=uid):
                status, head, body, rc = self.curl("/skerry/v2/%s.pcap" % uid)
                self.assertEqual((status, rc), (200, 0), head)
                self.assertEqual(int(re.search(r"Content-Length: (\d+)", head).group(1)), len(body))
                self.assertRegex(head, r'Content-Disposition: attachment; filename="uid_%s-'
                                 r'\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d\.pcap"' % uid)
                self.check_pcap(body, uid)
                # v1 and v2 without the suffix name the same UID.
                self.assertEqual(self.curl("/skerry/v1/?uid=%s" % uid)[2], body)
                self.assertEqual(self.curl("/skerry/v2/%s" % uid)[2], body)

    def test_search_writes_the_same_bytes_as_the_download(self):
        for uid in ["CSPREAD01", "CINPROG01"] + (["CSTWO0001"] if HAVE_S2 else []):
            with self.subTest(uid=uid):
                body = self.curl("/skerry/v2/%s.pcap" % uid)[2]
                p = subprocess.run([SKERROW, "search", "-root", self.root, uid],
                                   capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, body)
                self.assertIn(b"Wrote a total of %d bytes" % len(body), p.stderr)

    def test_queued_sorted_index_is_served_within_seconds(self):
        # The writer finished this one before the server started; the
        # janitor sorts and queues it only now.
        subprocess.run([FIXTURE, self.root], input=b"optimize 2024-03-01/w1-a.pcap.index queue\n",
                       check=True, timeout=60)
        deadline = time.time() + 15
        while time.time() < deadline:
            status, _, body, _ = self.curl("/skerry/v2/CLATER001.pcap")
            if status == 200:
                break
            time.sleep(0.2)
        self.assertEqual(status, 200)
        self.check_pcap(body, "CLATER001")

    def test_limit_unknown_uid_and_redirects(self):
        status, head, body, _ = self.curl("/skerry/v2/CSPREAD01.pcap?limit=100")
        self.assertEqual(status, 200)
        self.assertEqual(len(body), 100)
        self.assertEqual(self.curl("/skerry/v2/CNOTHERE9.pcap")[:3:2], (404, b"Not found\n"))
        self.assertEqual(self.curl("/skerry/v2/")[:3:2], (400, b"Missing parameter: uid\n"))
        for path in ["/", "/metrics", "/debug/pprof/", "/debug/pprof/cmdline", "/skerry/v2"]:
            with self.subTest(path=path):
                status, head, _, _ = self.curl(path)
                self.assertEqual(status, 303)
                self.assertIn("Location: /ui/", head)

    def test_strings_view_and_range(self):
        status, head, body, _ = self.curl("/skerry/v3/CONLYONE1.txt")
        self.assertEqual(status, 200)
        self.assertIn("Content-Type: text/plain", head)
        self.assertEqual(body, b"one-0 GET /x HTTP/1.1\r\n.\x7f\x80.one-1 GET /x HTTP/1.1\r\n.\x7f\x80.")
        self.assertEqual(self.curl("/skerry/v3/CNOTHERE9.txt")[0], 404)
        self.assertEqual(self.curl("/skerry/range/?start=A")[:3:2],
                         (400, b"Missing parameter: start or end\n"))
        status, head, body, _ = self.curl('/skerry/range/?start=CINPROG01&end=CINPROG02"x')
        self.assertEqual(status, 200)
        self.assertIn('filename="unknown_range_CINPROG01-CINPROG02_x.pcap"', head)
        self.assertEqual(sorted(records(body)), sorted(self.expected("CINPROG01")))

    def test_cat_decodes_segments(self):
        seg = os.path.join(self.root, "2024-03-01/w0-a.pcap")
        p = subprocess.run([SKERROW, "cat", seg], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(seg, "rb") as f:
            whole = f.read()
        self.assertEqual(p.stdout, whole)
        # A file that cannot be read is named, the others are written, and
        # the run ends with status 1.
        with tempfile.TemporaryDirectory() as tmp:
            empty = os.path.join(tmp, "empty.pcap.s2")
            open(empty, "wb").close()
            for bad, says in ((os.path.join(tmp, "missing.pcap"), b"Failed to open " + tmp.encode()),
                              (empty, b"Failed to read %s: it holds 0 bytes, less than a PCAP header" % empty.encode())):
                p = subprocess.run([SKERROW, "cat", bad, seg], capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stdout, whole)
                self.assertIn(says, p.stderr)
                self.assertIn(b'FTL exiting main error="cat: 1 of 2 files could not be read whole"', p.stderr)
        if HAVE_S2:
            seg = os.path.join(self.root, "2024-03-02/w0-c.pcap.s2")
            p = subprocess.run([SKERROW, "cat", seg], capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 0)
            got = records(p.stdout)
            self.assertEqual(len(got), 10)
            self.assertEqual(sorted(got), sorted(self.expected("CSTWO0001")[:8] +
                                                 self.expected("CSPREAD01")[-2:]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
