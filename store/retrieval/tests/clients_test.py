#!/usr/bin/python3
"""`skerrow http` and `skerrow allinone` under awkward clients: Range headers
of every kind get the whole capture, stalled heads and clients that never
read do not keep others waiting, a second process cannot take the port,
SIGTERM does not wait for clients, and a UID with a NUL byte names nothing.
Real curl and raw sockets against the real program on loopback."""
import collections
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
from storetest import free_port  # noqa: E402

SKERROW, FIXTURE = sys.argv[1], sys.argv[2]

LAYOUT = """
segment 2024-03-01/w0-a.pcap
rec CSMALL001 20 small
""" + "".join("rec CBIG00001 2000 big%d 1400\n" % i for i in range(8)) + """
close sorted
segment 2024-03-01/w1-a.pcap
rec COPEN0001 3 open
rec CLONG000000000000000000000000032 2 long
close open
"""


def wait_for_log(path, pattern, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        with open(path, errors="replace") as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        time.sleep(0.05)
    with open(path, errors="replace") as f:
        raise AssertionError("no %r in the log:\n%s" % (pattern, f.read()[-3000:]))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))


def threads_come_below(pid, most, seconds=10):
    """The thread count of `pid` once it is below `most`, or as it stands
    after `seconds`: workers that finished a job end a moment later."""
    deadline = time.time() + seconds
    n = threads(pid)
    while n >= most and time.time() < deadline:
        time.sleep(0.05)
        n = threads(pid)
    return n


def read_to_end(s):
    """Everything the server sends until it closes, and how it ended: None
    for a close, the error for a reset."""
    s.settimeout(30)
    got = []
    try:
        while True:
            b = s.recv(1 << 20)
            if not b:
                return b"".join(got), None
            got.append(b)
    except OSError as e:
        return b"".join(got), e


def replies(data):
    """The replies in `data`, each (head, body), as a strict client reads
    them: by length, by chunks, or to the end."""
    out = []
    while data:
        head, _, data = data.partition(b"\r\n\r\n")
        m = re.search(rb"(?im)^content-length: *(\d+)", head)
        if re.search(rb"(?im)^transfer-encoding: *chunked", head):
            body = b""
            while True:
                size, _, data = data.partition(b"\r\n")
                n = int(size, 16)
                body, data = body + data[:n], data[n + 2:]
                if n == 0:
                    break
        elif m:
            n = int(m.group(1))
            body, data = data[:n], data[n:]
        else:
            body, data = data, b""
        out.append((head.decode("latin-1"), body))
    return out


def connect(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    return s


def taken_by_server(pid, socks):
    """True once process `pid` has accepted each of `socks` and read all
    that each sent."""
    ports = {s.getsockname()[1] for s in socks}
    out = subprocess.run(["ss", "-Htnp", "state", "established"], capture_output=True, text=True,
                         timeout=30).stdout
    taken = set()
    for line in out.splitlines():
        f = line.split()  # Recv-Q Send-Q local peer process
        if len(f) >= 5 and "pid=%d," % pid in f[4] and f[0] == "0":
            taken.add(int(f[3].rsplit(":", 1)[1]))
    return ports <= taken


def held_by_server(pid, ports):
    """Whether process `pid` still holds a connection from one of `ports`."""
    ports = {str(p) for p in ports}
    out = subprocess.run(["ss", "-Htanp"], capture_output=True, text=True, timeout=30).stdout
    for line in out.splitlines():
        f = line.split()  # State Recv-Q Send-Q local peer process
        if len(f) >= 6 and "pid=%d," % pid in f[5] and f[4].rsplit(":", 1)[1] in ports:
            return True
    return False


def read_head(s):
    """Reads up to the end of a reply's head, no further."""
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        b = s.recv(1)
        if not b:
            break
        head += b
    return head


def connecting(port, rcvbuf):
    """A socket with a receive buffer of `rcvbuf` that connects without
    waiting."""
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    c.setblocking(False)
    try:
        c.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return c


def fetch_at_once(port, count, request, rcvbuf, seconds=120):
    """`count` clients connect at once, each with a receive buffer of
    `rcvbuf`, send `request` and read what comes until the server closes:
    what each got (b"" for none)."""
    import select
    ep = select.epoll()
    socks, got, sent = {}, {}, set()
    for _ in range(count):
        c = connecting(port, rcvbuf)
        socks[c.fileno()], got[c.fileno()] = c, b""
        ep.register(c.fileno(), select.EPOLLOUT | select.EPOLLIN)
    done = []
    deadline = time.time() + seconds
    while socks and time.time() < deadline:
        for fd, ev in ep.poll(1):
            c = socks.get(fd)
            if c is None:
                continue
            try:
                if fd not in sent and ev & select.EPOLLOUT:
                    c.send(request)
                    sent.add(fd)
                    ep.modify(fd, select.EPOLLIN)
                    continue
                b = c.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                b = b""
            if b:
                got[fd] += b
                continue
            ep.unregister(fd)
            socks.pop(fd).close()
            done.append(got[fd])
    for fd, c in socks.items():
        c.close()
        done.append(got[fd])
    ep.close()
    return done


def fetch_paced(port, count, request, over, take, every, rcvbuf, seconds=120):
    """`count` clients, connecting one after another over `over` seconds,
    each with a receive buffer of `rcvbuf`, sending `request` and then
    taking at most `take` bytes of what comes every `every` seconds until
    the server closes: what each got, and how it ended (None for a close,
    the error for a reset)."""
    socks, done, t0 = [], [], time.time()
    deadline = t0 + seconds
    while (socks or len(done) + len(socks) < count) and time.time() < deadline:
        turn = time.time()
        due = min(count, int(count * (turn - t0) / over) + 1)
        while len(done) + len(socks) < due:
            socks.append([connecting(port, rcvbuf), b"", False])
        for st in list(socks):
            c, got, sent = st
            try:
                if not sent:
                    c.send(request)
                    st[2] = True
                    continue
                b = c.recv(take)
            except BlockingIOError:
                continue
            except OSError as e:
                socks.remove(st)
                c.close()
                done.append((got, e))
                continue
            if not b:
                socks.remove(st)
                c.close()
                done.append((got, None))
            else:
                st[1] += b
        time.sleep(max(0, every - (time.time() - turn)))
    for c, got, _ in socks:
        c.close()
        done.append((got, TimeoutError("no end within %d s" % seconds)))
    return done


def closed_by_server(s, seconds):
    """True when the server closes `s` within `seconds` (reading what comes)."""
    s.settimeout(1)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


class Server(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "root")
        subprocess.run([FIXTURE, cls.root], input=LAYOUT.encode(), check=True, timeout=120)
        cls.log = os.path.join(cls.tmp.name, "server.log")
        with open(cls.log, "w") as err:
            cls.srv = subprocess.Popen([SKERROW, "http", "-root", cls.root,
                                        "-http-bind", "127.0.0.1:0", "-debug"],
                                       stdout=subprocess.DEVNULL, stderr=err)
        try:
            cls.port = int(wait_for_log(cls.log, r"HTTP API Listening .*port=(\d+)", 30).group(1))
            wait_for_log(cls.log, "Index done", 30)
        except AssertionError:
            cls.srv.kill()
            cls.srv.wait(timeout=10)
            raise
        cls.plain = {}

    @classmethod
    def tearDownClass(cls):
        cls.srv.send_signal(signal.SIGKILL)
        cls.srv.wait(timeout=10)
        cls.tmp.cleanup()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def curl(self, path, *extra, max_time=30):
        out = os.path.join(self.tmp.name, "out-%d.bin" % threading.get_ident())
        if os.path.exists(out):
            os.unlink(out)
        p = subprocess.run(["curl", "-sS", "-g", "--max-time", str(max_time), "-o", out, "-D", "-",
                            *extra, self.url(path)], capture_output=True, timeout=max_time + 30)
        head = p.stdout.decode("latin-1")
        status = int(head.split(" ")[1]) if head else 0
        body = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
        return status, head, body, p.returncode

    def download(self, uid):
        if uid not in self.plain:
            status, _, body, rc = self.curl("/skerry/v2/%s.pcap" % uid)
            self.assertEqual((status, rc), (200, 0))
            self.plain[uid] = body
        return self.plain[uid]

    def test_range_headers_get_the_whole_capture(self):
        plain = self.download("CSMALL001")
        self.assertGreater(len(plain), 1000)
        cases = [
            ("single", "bytes=100-199"),
            ("suffix", "bytes=-100"),
            ("open-ended", "bytes=100-"),
            ("past the end", "bytes=99999-"),
            ("several", "bytes=0-9,20-29"),
            ("several overlapping", "bytes=0-99,50-,-10"),
            ("malformed", "bytes=abc"),
            ("reversed", "bytes=9-0"),
            ("other unit", "items=0-1"),
            ("huge", "bytes=0-99999999999999999999999"),
            ("empty", ""),
        ]
        routes = ["/skerry/v2/CSMALL001.pcap", "/skerry/v1/?uid=CSMALL001", "/skerry/v3/CSMALL001.txt",
                  "/ui/?uid=CSMALL001"]
        whole = {r: self.curl(r)[2] for r in routes}
        for name, value in cases:
            for route in routes:
                with self.subTest(case=name, route=route):
                    # curl drops a header given without a value unless it
                    # ends in ";".
                    header = "Range: " + value if value else "Range;"
                    status, head, body, rc = self.curl(route, "-H", header)
                    self.assertEqual((status, rc), (200, 0), head)
                    self.assertEqual(body, whole[route])
                    self.assertNotIn("Content-Range", head)
                    self.assertNotIn("Accept-Ranges", head)
                    self.assertNotIn("multipart", head)
        self.assertEqual(whole["/skerry/v2/CSMALL001.pcap"], plain)
        # Header names are case-blind.
        status, head, body, _ = self.curl("/skerry/v2/CSMALL001.pcap", "-H", "rAnGe: bytes=100-199")
        self.assertEqual((status, body), (200, plain))
        self.assertNotIn("Content-Range", head)
        # No route advertises ranges, also not to HEAD.
        status, head, _, _ = self.curl("/skerry/v2/CSMALL001.pcap", "-I")
        self.assertEqual(status, 200)
        self.assertNotIn("Accept-Ranges", head)
        # curl -C - asks for the rest; it gets the whole capture and refuses
        # to append it, so the partial file is never spoilt.
        part = os.path.join(self.tmp.name, "resume.pcap")
        with open(part, "wb") as f:
            f.write(plain[:100])
        p = subprocess.run(["curl", "-sS", "--max-time", "30", "-C", "-", "-o", part,
                            self.url("/skerry/v2/CSMALL001.pcap")], capture_output=True, timeout=60)
        with open(part, "rb") as f:
            got = f.read()
        self.assertTrue(got in (plain[:100], plain), (p.returncode, len(got)))
        # The several-ranges request left no thread behind spinning on it:
        # the process uses no CPU to speak of while nothing is asked.
        ports = set()
        for _ in range(8):
            s = connect(self.port)
            ports.add(s.getsockname()[1])
            s.sendall(b"GET /skerry/v2/CSMALL001.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      b"Range: bytes=0-9,20-29\r\n\r\n")
            self.assertTrue(read_to_end(s)[0].startswith(b"HTTP/1.1 200"))
            s.close()
        # Measured once the server has let go of every one of them.
        deadline = time.time() + 30
        while held_by_server(self.srv.pid, ports):
            self.assertLess(time.time(), deadline, "connections not let go")
            time.sleep(0.05)
        before = cpu_seconds(self.srv.pid)
        time.sleep(3)
        self.assertLess(cpu_seconds(self.srv.pid) - before, 1.0)
        self.assertEqual(self.curl("/skerry/v2/CSMALL001.pcap")[2], plain)

    def test_nul_or_overlong_uid_names_nothing(self):
        # COPEN0001 is in an index still being written, which the finder
        # scans record by record; the 32-byte UID fills its field.
        self.assertEqual(self.curl("/skerry/v2/COPEN0001.pcap")[0], 200)
        self.assertEqual(self.curl("/skerry/v2/CLONG000000000000000000000000032.pcap")[0], 200)
        for path in ["/skerry/v2/COPEN0001%00.pcap", "/skerry/v2/COPEN0001%00x.pcap",
                     "/skerry/v2/COPEN0001%00%00%00", "/skerry/v1/?uid=COPEN0001%00",
                     "/skerry/v3/COPEN0001%00.txt", "/skerry/v2/CSMALL001%00.pcap",
                     "/skerry/v2/CLONG000000000000000000000000032x.pcap",
                     "/skerry/v2/CLONG000000000000000000000000032%00.pcap"]:
            with self.subTest(path=path):
                status, _, body, _ = self.curl(path)
                self.assertEqual((status, body), (404, b"Not found\n"))
        status, _, page, _ = self.curl("/ui/?uid=COPEN0001%00")
        self.assertEqual(status, 200)
        self.assertIn(b"No results for", page)
        self.assertNotIn(b"Download full PCAP", page)

    def test_client_values_are_cut_in_the_log(self):
        # A UID of 100,000 bytes on each route that takes one, and a range
        # of such ends: every log line carries them cut, marked with their
        # length.
        value = "Q" * 100000
        for target in ["/skerry/v2/%s.pcap" % value, "/skerry/v1/?uid=%s" % value, "/skerry/v3/%s.txt" % value,
                       "/ui/?uid=%s" % value, "/skerry/range/?start=%s&end=%s" % (value, value)]:
            s = connect(self.port)
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target).encode())
            data, _ = read_to_end(s)
            s.close()
            self.assertTrue(data.startswith(b"HTTP/1.1 "), data[:100])
        cut = re.escape('"%s...(100000 bytes)"' % ("Q" * 64))
        wait_for_log(self.log, r"INF index results .*uid=%s[\s\S]*INF index results .*uid=%s" % (cut, cut), 30)
        wait_for_log(self.log, r"INF result .*uid=%s" % cut, 30)
        wait_for_log(self.log, r"DBG searching .*end=%s .*start=%s" % (cut, cut), 30)
        with open(self.log, errors="replace") as f:
            self.assertNotIn("Q" * 65, f.read())

    def test_strings_view_is_text_a_browser_shows(self):
        status, head, body, _ = self.curl("/skerry/v3/CSMALL001.txt")
        self.assertEqual(status, 200)
        self.assertRegex(head, r"(?i)\r\nContent-Type: text/plain; charset=utf-8\r\n")
        self.assertRegex(head, r"(?i)\r\nX-Content-Type-Options: nosniff\r\n")
        self.assertTrue(body.startswith(b"small-0 GET /x HTTP/1.1\r\n"), body[:40])

    def test_request_heads_are_bounded(self):
        plain = self.download("CSMALL001")
        # (header lines besides Host and Connection, bytes of each, reply):
        # just under 1 MiB and twice it in 90 lines; 100 header lines in
        # all, and one more.
        cases = [(88, 11800, b"HTTP/1.1 200"), (88, 23600, b"HTTP/1.1 431"),
                 (98, 20, b"HTTP/1.1 200"), (99, 20, b"HTTP/1.1 431")]
        for lines, each, status in cases:
            with self.subTest(lines=lines, each=each):
                head = b"GET /skerry/v2/CSMALL001.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                head += b"".join(b"X-Pad-%05d: %s\r\n" % (i, b"p" * (each - 15)) for i in range(lines))
                s = connect(self.port)
                try:
                    s.sendall(head + b"\r\n")
                except OSError:
                    pass
                got = read_head(s)
                self.assertTrue(got.startswith(status), got[:100])
                if status.endswith(b"200"):
                    body = b""
                    while len(body) < len(plain):
                        b = s.recv(65536)
                        if not b:
                            break
                        body += b
                    self.assertEqual(body, plain)
                else:
                    self.assertTrue(closed_by_server(s, 20))
                s.close()

    def test_http10_bodies_end_with_the_close(self):
        for path in ["/skerry/v3/CSMALL001.txt", "/skerry/range/?start=CSMALL001&end=CSMALL002",
                     "/skerry/v2/CSMALL001.pcap"]:
            with self.subTest(path=path):
                _, _, want, _ = self.curl(path)
                s = connect(self.port)
                s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
                data, err = read_to_end(s)
                s.close()
                self.assertIsNone(err)
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                self.assertNotIn(b"Transfer-Encoding", head)
                self.assertNotIn(b"Keep-Alive", head)
                self.assertIn(b"\r\nConnection: close", head)
                self.assertEqual(body, want)

    def test_head_says_what_the_get_would(self):
        for path, framing in [("/skerry/v3/CSMALL001.txt", "Transfer-Encoding: chunked"),
                              ("/skerry/v2/CSMALL001.pcap", "Content-Length: %d" % len(self.download("CSMALL001")))]:
            with self.subTest(path=path):
                s = connect(self.port)
                s.sendall(b"HEAD %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
                data, err = read_to_end(s)
                s.close()
                self.assertIsNone(err)
                self.assertTrue(data.endswith(b"\r\n\r\n"), data)
                self.assertIn("\r\n%s\r\n" % framing, data.decode())
                self.assertEqual(data.count(b"Content-Length"), 0 if "chunked" in framing else 1)

    def test_small_downloads_on_a_kept_connection_come_whole_at_once(self):
        # Each reply, its head and the whole capture, goes out in one write
        # that waits for no acknowledgement of the one before: all of it is
        # there as soon as any of it is.
        plain = self.download("CSMALL001")
        s = connect(self.port)
        for i in range(4):
            s.sendall(b"GET /skerry/v2/CSMALL001.pcap HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(1, socket.MSG_PEEK)
            data = s.recv(1 << 20, socket.MSG_DONTWAIT)
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            self.assertEqual(len(body), len(plain), "reply %d" % i)
        s.close()

    def test_absolute_target_is_answered_as_its_path(self):
        s = connect(self.port)
        s.sendall(b"GET http://127.0.0.1:%d/ui/?uid=CSMALL001 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                  % self.port)
        data, err = read_to_end(s)
        s.close()
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data[:200])
        self.assertIn(b"Results for", data)

    def test_a_close_never_cuts_a_reply(self):
        # The client sends a byte more once its request was taken, while the
        # server still writes a large capture: the server's close must not
        # reset the connection before the client has read it all.
        plain = self.download("CBIG00001")
        req = b"GET /skerry/v2/CBIG00001.pcap HTTP/1.1\r\nHost: x\r\n"
        s = connect(self.port)
        s.sendall(req + b"Connection: close\r\n\r\n")
        s.recv(1, socket.MSG_PEEK)
        s.send(b"x")
        data, err = read_to_end(s)
        s.close()
        self.assertIsNone(err)
        got = replies(data)
        self.assertEqual(len(got), 1)
        self.assertEqual(len(got[0][1]), len(plain))
        self.assertTrue(got[0][1] == plain)
        # Five requests, the most one connection is answered, and a sixth
        # sent after them.
        s = connect(self.port)
        s.sendall((req + b"\r\n") * 5)
        s.recv(1, socket.MSG_PEEK)
        s.send(req + b"\r\n")
        data, err = read_to_end(s)
        s.close()
        self.assertIsNone(err)
        got = replies(data)
        self.assertEqual(len(got), 5)
        for head, body in got:
            self.assertTrue(body == plain, (head, len(body)))
        self.assertIn("\r\nConnection: close", got[4][0])
        self.assertNotIn("Keep-Alive", got[4][0])
        self.assertIn("\r\nKeep-Alive: timeout=5, max=4", got[0][0])

    def test_request_bodies_are_bounded(self):
        plain = self.download("CSMALL001")
        # Form values in the body still name the UID.
        status, _, body, _ = self.curl("/skerry/v1/", "--data", "uid=CSMALL001")
        self.assertEqual((status, body), (200, plain))
        # A body is read into memory, so one past 10 MiB is refused rather
        # than let a client fill the memory.
        s = connect(self.port)
        size = 11 << 20
        s.sendall(b"POST /skerry/v1/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream"
                  b"\r\nContent-Length: %d\r\n\r\n" % size)
        try:
            chunk = b"a" * (1 << 20)
            for _ in range(size >> 20):
                s.sendall(chunk)
        except OSError:
            pass
        self.assertTrue(read_head(s).startswith(b"HTTP/1.1 413"))
        s.close()

    def test_second_process_on_the_port_fails_and_touches_nothing(self):
        other = os.path.join(self.tmp.name, "other")
        subprocess.run([FIXTURE, other], input=b"segment 2024-03-01/a.pcap\nrec COTHER001 2 o\nclose queue\n",
                       check=True, timeout=60)
        before = sorted(os.path.relpath(os.path.join(d, f), other)
                        for d, _, fs in os.walk(other) for f in fs)
        bind = "127.0.0.1:%d" % self.port
        p = subprocess.run([SKERROW, "http", "-root", other, "-http-bind", bind],
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 1)
        err = p.stderr.decode(errors="replace")
        self.assertIn("HTTP server ListenAndServe cannot listen on %s: Address already in use" % bind, err)
        self.assertNotIn("HTTP API Listening", err)
        after = sorted(os.path.relpath(os.path.join(d, f), other)
                       for d, _, fs in os.walk(other) for f in fs)
        self.assertEqual(after, before)
        # The running store still answers every request itself.
        plain = self.download("CSMALL001")
        for _ in range(30):
            status, _, body, _ = self.curl("/skerry/v2/CSMALL001.pcap")
            self.assertEqual((status, body), (200, plain))

    def test_stalled_clients_do_not_keep_others_waiting(self):
        plain = self.download("CSMALL001")
        out = subprocess.run(["ss", "-Hltn", "sport = :%d" % self.port], capture_output=True, text=True,
                             timeout=30).stdout.split()
        with open("/proc/sys/net/core/somaxconn") as f:
            self.assertEqual(int(out[2]), int(f.read()), out)  # the listen backlog
        held = []
        before = threads(self.srv.pid)
        try:
            # 200 clients that send half a request head and wait, and 100
            # that send a head and wait before the end of their body.
            for _ in range(200):
                s = connect(self.port)
                s.sendall(b"GET /skerry/v2/CSMALL001.pcap HTTP/1.1\r\nHost: x\r\n")
                held.append(s)
            for _ in range(100):
                s = connect(self.port)
                s.sendall(b"GET /ui/?uid=CSMALL001 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\na")
                held.append(s)
            # Taken in order: once this is answered, the others have been
            # accepted. None of the waiting ones holds a thread.
            status, _, body, rc = self.curl("/skerry/v2/CSMALL001.pcap", max_time=15)
            self.assertEqual((status, rc, body), (200, 0, plain))
            self.assertLess(threads_come_below(self.srv.pid, before + 50) - before, 50)
            waiting = len(held)
            # 100 clients that ask for a large capture and never read it.
            for _ in range(100):
                s = connect(self.port, rcvbuf=4096)
                s.sendall(b"GET /skerry/v2/CBIG00001.pcap HTTP/1.1\r\nHost: x\r\n\r\n")
                held.append(s)
            for s in held[waiting:]:
                self.assertTrue(read_head(s).startswith(b"HTTP/1.1 200"))
            # The downloads hold no thread either: they wait on the loop,
            # the next piece of each made when its client takes the last.
            self.assertLess(threads_come_below(self.srv.pid, before + 50) - before, 50)
            # One that sends its head a byte at a time, never finishing it.
            trickle = connect(self.port)
            stop = threading.Event()

            def drip():
                for b in b"GET /skerry/v2/CSMALL001.pcap HTTP/1.1\r\nX-Slow: " + b"a" * 200:
                    if stop.wait(0.3):
                        return
                    try:
                        trickle.send(bytes([b]))
                    except OSError:
                        return
            t = threading.Thread(target=drip)
            t.start()
            status, _, body, rc = self.curl("/skerry/v2/CSMALL001.pcap", max_time=15)
            self.assertEqual((status, rc, body), (200, 0, plain))
            # Each head must be closed once it is overdue, the trickled one
            # too.
            self.assertTrue(closed_by_server(trickle, 40), "trickled head still open")
            stop.set()
            t.join(timeout=10)
            trickle.close()
            for s in held[:200]:
                self.assertTrue(closed_by_server(s, 20), "stalled head still open")
            # A body that has sent nothing for 10 s is answered 408, as its
            # head would have been closed.
            for s in held[200:waiting]:
                self.assertTrue(read_head(s).startswith(b"HTTP/1.1 408 Request Timeout"))
        finally:
            for s in held:
                s.close()
        self.assertEqual(self.curl("/skerry/v2/CSMALL001.pcap")[2], plain)


# A UID in 10 segments of about 70 KB each, and one of about 1.2 MB in all,
# more than the system is let hold for a download at once.
SPREAD = "".join("segment 2024-03-01/s%d.pcap\nrec CSPREAD01 50 s%d 1400\nrec CSPREAD02 80 t%d 1400\n"
                 "close sorted\n" % (i, i, i) for i in range(10))


class AtTheCap(unittest.TestCase):
    """With 256 descriptors the server keeps 64 for its own files, and of
    the rest takes connections for 128 and keeps 64 for the files that
    requests open."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        root = os.path.join(self.tmp.name, "root")
        subprocess.run([FIXTURE, root], input=(LAYOUT + SPREAD).encode(), check=True, timeout=120)
        self.log = os.path.join(self.tmp.name, "server.log")

        def few_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
        with open(self.log, "w") as err:
            self.proc = subprocess.Popen([SKERROW, "http", "-root", root, "-http-bind", "127.0.0.1:0", "-debug"],
                                         stdout=subprocess.DEVNULL, stderr=err, preexec_fn=few_files)
        self.held = []

        def stop():
            self.proc.kill()
            self.proc.wait(timeout=10)
            for s in self.held:
                s.close()
        self.addCleanup(stop)
        self.port = int(wait_for_log(self.log, r"HTTP API Listening .*port=(\d+)", 30).group(1))
        wait_for_log(self.log, "Index done", 30)
        self.url = "http://127.0.0.1:%d/skerry/v2/CSMALL001.pcap" % self.port
        self.plain = self.curl()
        self.assertGreater(len(self.plain), 1000)

    def curl(self):
        p = subprocess.run(["curl", "-sS", "--max-time", "15", self.url], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def test_new_clients_are_answered_while_any_number_wait(self):
        # 300 clients send a head and wait before their body's one byte.
        for _ in range(300):
            s = connect(self.port)
            s.sendall(b"POST /skerry/v1/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n")
            self.held.append(s)
        for _ in range(5):
            self.assertEqual(self.curl(), self.plain)
        # Room was made by closing the waiting connections that had gone
        # longest without a byte, the first ones, without a reply (a
        # timeout would have answered them 408).
        for s in self.held[:50]:
            data, _ = read_to_end(s)
            self.assertEqual(data, b"")

    def test_downloads_take_their_files_before_their_head(self):
        # 180 clients at once ask for a UID in 10 segments and take the
        # reply as it comes, and a normal request beside them: each reply
        # is the whole capture or a 503 that says when to try again, before
        # any byte of a body (or, past the connection cap, the connection
        # is closed before its request is read); no file fails to open.
        p = subprocess.run(["curl", "-sS", "--max-time", "60", "http://127.0.0.1:%d/skerry/v2/CSPREAD01.pcap" % self.port],
                           capture_output=True, timeout=90)
        whole = p.stdout
        self.assertGreater(len(whole), 600000)
        normal = []
        t = threading.Thread(target=lambda: normal.extend(
            fetch_at_once(self.port, 1, b"GET /skerry/v2/CSMALL001.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 65536)))
        t.start()
        got = fetch_at_once(self.port, 180, b"GET /skerry/v2/CSPREAD01.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                            4096)
        t.join(timeout=150)
        ends = collections.Counter()
        for data, plain in [(d, whole) for d in got] + [(d, self.plain) for d in normal]:
            head, _, body = data.partition(b"\r\n\r\n")
            if head.startswith(b"HTTP/1.1 200") and body == plain:
                ends["whole"] += 1
            elif head.startswith(b"HTTP/1.1 503") and re.search(rb"(?im)^retry-after: *5\r?$", head) and \
                    body == b"503 Service Unavailable: too many downloads at once\n":
                ends["503"] += 1
            elif not data:
                ends["closed before its request was read"] += 1
            else:
                ends[head.split(b"\r\n")[0].decode("latin-1") + (" cut short" if body else "")] += 1
        self.assertEqual(sum(ends.values()), 181, ends)
        self.assertEqual(ends["whole"] + ends["503"] + ends["closed before its request was read"], 181, ends)
        self.assertGreater(ends["whole"], 0, ends)
        with open(self.log, errors="replace") as f:
            text = f.read()
        self.assertNotIn("Too many open files", text)
        self.assertNotIn("Failed to open pcap", text)

    def test_downloads_whose_clients_keep_reading_are_never_cut(self):
        # 160 clients, more than the connections and the files the server
        # has for them, come within a second and each takes 16 KiB of its
        # reply every 50 ms, with a small receive buffer: each download
        # takes seconds, and most of the time the server sends it nothing
        # new while its client takes what the system holds for it. Each is
        # whole, or its request refused with 503 and Retry-After before any
        # byte of its body, or, past the connection cap, closed before its
        # request was read; none is cut short for another client, at the
        # cap or for the descriptors.
        p = subprocess.run(["curl", "-sS", "--max-time", "60", "http://127.0.0.1:%d/skerry/v2/CSPREAD02.pcap" % self.port],
                           capture_output=True, timeout=90)
        whole = p.stdout
        self.assertGreater(len(whole), 1 << 20)
        got = fetch_paced(self.port, 160, b"GET /skerry/v2/CSPREAD02.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                          1, 16384, 0.05, 32768)
        ends = collections.Counter()
        for data, err in got:
            head, _, body = data.partition(b"\r\n\r\n")
            if head.startswith(b"HTTP/1.1 200") and body == whole and err is None:
                ends["whole"] += 1
            elif head.startswith(b"HTTP/1.1 503") and re.search(rb"(?im)^retry-after: *5\r?$", head):
                ends["503"] += 1
            elif not data:
                ends["closed before its request was read"] += 1
            else:
                ends["%s, %d of %d bytes, %s" % (head.split(b"\r\n")[0].decode("latin-1"), len(body), len(whole), err)] += 1
        self.assertEqual(ends["whole"] + ends["503"] + ends["closed before its request was read"], 160, ends)
        self.assertGreater(ends["whole"], 0, ends)

    def test_stalled_downloads_give_way_to_new_clients(self):
        # A download holds its connection and its open segment: 150 that
        # are never read would take more than the 256 descriptors, and the
        # server could then neither take a client nor open a segment.
        # The second is a range download to an HTTP/1.0 client: a body that
        # only its close ends.
        for i in range(150):
            s = connect(self.port, rcvbuf=4096)
            s.sendall(b"GET /skerry/range/?start=CBIG00001&end=CBIG00002 HTTP/1.0\r\n\r\n" if i == 1 else
                      b"GET /skerry/v2/CBIG00001.pcap HTTP/1.1\r\nHost: x\r\n\r\n")
            self.held.append(s)
            if i % 10 == 9:
                # Each download's head has come before the next ten start,
                # so they stall in the order they were made.
                self.assertTrue(read_head(s).startswith(b"HTTP/1.1 200"))
        for _ in range(5):
            self.assertEqual(self.curl(), self.plain)
        with open(self.log, errors="replace") as f:
            self.assertNotIn("Too many open files", f.read())
        # Room was made by closing the downloads that had gone longest
        # without their client taking a byte, the first ones, cut short.
        head, _, body = read_to_end(self.held[0])[0].partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"))
        self.assertLess(len(body), int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1)))
        # Cut, the range download ends with a reset, not as a whole one does.
        data, err = read_to_end(self.held[1])
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data[:100])
        self.assertNotIn(b"Content-Length", data.partition(b"\r\n\r\n")[0])
        self.assertIsInstance(err, ConnectionResetError)
        self.assertTrue(held_by_server(self.proc.pid, [self.held[-1].getsockname()[1]]))


class AllInOne(unittest.TestCase):
    def test_replies_that_open_no_file_take_no_descriptor_for_one(self):
        # Under a limit of 256 descriptors the process has 64 for the files
        # that downloads open. 80 clients download a large capture and each
        # take 8 KiB of it every 50 ms: 64 hold every one of those (and are
        # never cut, as they keep taking), the others are refused. Beside
        # them "/metrics" on the metrics port, the search page and lookups
        # that find nothing open no file, and are answered.
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "root")
            subprocess.run([FIXTURE, root], input=LAYOUT.encode(), check=True, timeout=120)
            api, metrics = free_port(), free_port()
            log = os.path.join(tmp, "allinone.log")

            def few_files():
                resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
            with open(log, "w") as err:
                proc = subprocess.Popen([SKERROW, "allinone", "-root", root, "-pkt-bind", os.path.join(tmp, "pkt.sock"),
                                         "-http-bind", "127.0.0.1:%d" % api, "-prometheus-enable",
                                         "-prometheus-bind", "127.0.0.1:%d" % metrics, "-debug"],
                                        stdout=subprocess.DEVNULL, stderr=err, preexec_fn=few_files)
            readers = []
            stop = threading.Event()
            try:
                wait_for_log(log, "HTTP API Listening", 30)
                wait_for_log(log, "metrics API Listening", 30)
                wait_for_log(log, "Index done", 60)
                req = b"GET /skerry/v2/CBIG00001.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                for _ in range(80):
                    s = connect(api)
                    s.setblocking(False)
                    s.send(req)
                    readers.append([s, b""])

                def read():
                    while not stop.wait(0.05):
                        for r in readers:
                            try:
                                r[1] += r[0].recv(8192)[:max(0, 64 - len(r[1]))]
                            except OSError:
                                pass
                t = threading.Thread(target=read)
                t.start()
                deadline = time.time() + 60
                while sum(1 for _, got in readers if got.startswith(b"HTTP/1.1 200")) < 64:
                    self.assertLess(time.time(), deadline, "64 downloads did not begin")
                    time.sleep(0.05)
                for port, path, status, body in [
                        (metrics, "/metrics", b"200", b"skerrow_"),
                        (api, "/ui/", b"200", b"PCAP search"),
                        (api, "/ui/?uid=CNOWHERE1", b"200", b"No results for"),
                        (api, "/skerry/v2/CNOWHERE1.pcap", b"404", b"Not found"),
                        (api, "/skerry/v2/CBIG00001.pcap", b"503", b"too many downloads at once")]:
                    with self.subTest(path=path):
                        s = connect(port)
                        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
                        data, _ = read_to_end(s)
                        s.close()
                        self.assertTrue(data.startswith(b"HTTP/1.1 " + status), data[:200])
                        self.assertIn(body, data)
                # The 64 that began are all still being taken.
                self.assertEqual(sum(1 for _, got in readers if got.startswith(b"HTTP/1.1 200")), 64)
            finally:
                stop.set()
                if "t" in locals():
                    t.join()
                for s, _ in readers:
                    s.close()
                proc.kill()
                proc.wait(timeout=10)
            self.assertNotIn("Too many open files", open(log, errors="replace").read())

    def test_sigterm_does_not_wait_for_clients(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "root")
            layout = "segment 2024-03-01/w0-a.pcap\n"
            layout += "".join("rec CBIG00001 2000 big%d 1400\n" % i for i in range(8))
            layout += "close sorted\n"
            subprocess.run([FIXTURE, root], input=layout.encode(), check=True, timeout=120)
            api, metrics = free_port(), free_port()
            log = os.path.join(tmp, "allinone.log")
            with open(log, "w") as err:
                proc = subprocess.Popen([SKERROW, "allinone", "-root", root, "-pkt-bind",
                                         os.path.join(tmp, "pkt.sock"),
                                         "-http-bind", "127.0.0.1:%d" % api, "-prometheus-enable",
                                         "-prometheus-bind", "127.0.0.1:%d" % metrics, "-debug"],
                                        stdout=subprocess.DEVNULL, stderr=err)
            held = []
            try:
                wait_for_log(log, "HTTP API Listening", 30)
                wait_for_log(log, "metrics API Listening", 30)
                # The UID is found in its day's database once the startup
                # indexing pass has put the segment's index there.
                wait_for_log(log, "Index done", 60)
                # A download the client stopped reading, and heads that stall
                # on both servers.
                s = connect(api, rcvbuf=4096)
                s.sendall(b"GET /skerry/v2/CBIG00001.pcap HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(read_head(s).startswith(b"HTTP/1.1 200"))
                held.append(s)
                for port in (api, metrics):
                    s = connect(port)
                    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
                    held.append(s)
                # Only once the servers have taken every connection and read
                # what each sent do the requests wait on them.
                deadline = time.time() + 30
                while not taken_by_server(proc.pid, held):
                    self.assertLess(time.time(), deadline, "connections not taken")
                    time.sleep(0.05)
                started = time.time()
                proc.send_signal(signal.SIGTERM)
                rc = proc.wait(timeout=30)
                took = time.time() - started
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait(timeout=10)
                for s in held:
                    s.close()
            with open(log, errors="replace") as f:
                text = f.read()
            self.assertEqual(rc, 1)
            self.assertIn("exiting main", text)
            # One second of the run mode's own grace, and little more.
            self.assertLess(took, 10, text[-2000:])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
