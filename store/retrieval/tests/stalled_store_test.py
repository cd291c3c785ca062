#!/usr/bin/python3
"""Downloads of archived UIDs that wait on an object store that has stalled
keep nobody else waiting: `skerrow http -finder=os` and `-finder=hybrid`
over an S3 endpoint that takes every connection and never answers (a real
TCP listener on loopback) answer the search page, a UID that no archive
holds, a UID on local disk and its search page while 32 downloads of
archived UIDs wait on the store. Under a limit of 256 descriptors (64 for
the files that downloads open, half of them for what waits on the store),
downloads from a store that answers at 50 bytes a second hold their share
at every stage, however often their clients ask again, and clients that go
leave nothing asked of the store; downloads from one that never answers
start no thread.

    stalled_store_test.py <skerrow> <store_retrieval_fixture>
"""
import os
import re
import resource
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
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


def start_server(test, root, endpoint, finder, log, preexec_fn=None):
    """`skerrow http -finder=<finder>` on `root`, its archives at `endpoint`,
    stopped with `test`: its process and port once it serves (with
    -finder=hybrid, once its startup indexing pass has ended and the local
    copies of the archived UIDs are gone)."""
    with open(log, "w") as f:
        srv = subprocess.Popen([SKERROW, "http", "-root=" + root, "-finder=" + finder, "-debug",
                                "-http-bind=127.0.0.1:0", *stalledstore.server_flags(endpoint)],
                               stdout=subprocess.DEVNULL, stderr=f, env=stalledstore.server_env(),
                               preexec_fn=preexec_fn)

    def stop():
        srv.kill()
        srv.wait(timeout=10)
    test.addCleanup(stop)
    port = st.wait_for(lambda: (lambda m: int(m.group(1)) if m else None)(
        re.search(r"HTTP API Listening .*port=(\d+)", st.text(log))), 30, "the server", log)
    if finder == "hybrid":
        st.wait_for(lambda: " Index done " in st.text(log), 60, "the startup indexing pass", log)
        stalledstore.leave_local_disk(root)
    return srv, port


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
        _, port = start_server(self, self.root, self.store.endpoint, finder, log)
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


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))


class Clients:
    """`count` clients that each ask for `path` on a connection of its own
    and read what comes; one whose reply is a 503 asks again 0.2 s later
    while `again` holds. `state()` says how many have a reply that is not a
    refusal on its way or due (admitted), and how many were refused."""

    def __init__(self, port, count, path):
        self.port, self.req = port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode()
        self.again, self.refusals, self.texts = True, 0, set()
        self.lock, self.stop = threading.Lock(), threading.Event()
        self.socks = {}  # fd: [socket, what came]
        self.ep = select.epoll()
        self.due = []  # times at which a refused client asks again
        for _ in range(count):
            self.ask()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def ask(self):
        c = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        c.setblocking(False)
        c.send(self.req)
        self.socks[c.fileno()] = [c, b""]
        self.ep.register(c.fileno(), select.EPOLLIN)

    def run(self):
        while not self.stop.is_set():
            for fd, _ in self.ep.poll(0.05):
                with self.lock:
                    st = self.socks.get(fd)
                    if st is None:
                        continue
                    try:
                        b = st[0].recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        b = b""
                    if b:
                        st[1] += b
                        if not st[1].startswith(b"HTTP/1.1 503") or b"\r\n\r\n" not in st[1]:
                            continue
                    self.ep.unregister(fd)
                    st[0].close()
                    del self.socks[fd]
                    if st[1].startswith(b"HTTP/1.1 503"):
                        self.refusals += 1
                        self.texts.add(st[1].partition(b"\r\n\r\n")[2])
                        self.due.append(time.monotonic() + 0.2)
            with self.lock:
                now = time.monotonic()
                for t in [t for t in self.due if t <= now]:
                    self.due.remove(t)
                    if self.again:
                        self.ask()

    def admitted(self):
        with self.lock:
            return len(self.socks)

    def heads(self):
        with self.lock:
            return sum(1 for _, got in self.socks.values() if got.startswith(b"HTTP/1.1 200"))

    def close(self):
        self.stop.set()
        self.t.join()
        for c, _ in self.socks.values():
            c.close()
        self.ep.close()


class UnderADescriptorLimit(unittest.TestCase):
    """-finder=hybrid with 256 descriptors: 64 for the files downloads open,
    of which 32 for the requests that wait on the store."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        # A UID in 4 archives, each member of which takes the slow store
        # about a minute to send.
        cls.root = stalledstore.archived_root(SKERROW, FIXTURE, cls.tmp.name, ["CARCHIVED1"], ["CLOCAL001"],
                                              archives=4, packets=200)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def serve(self, store):
        stalledstore.point_marker(self.root, store.endpoint)
        log = os.path.join(self.tmp.name, "server-%d.log" % store.port)

        def few_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
        srv, port = start_server(self, self.root, store.endpoint, "hybrid", log, few_files)
        return srv, port, log

    def answers_the_others(self, port):
        for path, status in [("/ui/", b"200"), ("/skerry/v2/CLOCAL001.pcap", b"200"),
                             ("/skerry/v2/CNOWHERE1.pcap", b"404"), ("/ui/?uid=CNOWHERE1", b"200")]:
            with self.subTest(path=path):
                got = get(port, path)
                self.assertIsNotNone(got, "no answer beside the downloads")
                self.assertTrue(got.startswith(b"HTTP/1.1 " + status), got[:200])

    def test_downloads_from_a_slow_store_hold_their_share_and_let_go(self):
        store = stalledstore.Slow(os.path.join(self.tmp.name, "bucket"))
        self.addCleanup(store.close)
        srv, port, log = self.serve(store)
        # 48 clients ask, and ask again after each refusal, while the
        # downloads that began wait on the store for their members.
        clients = Clients(port, 48, "/skerry/v2/CARCHIVED1.pcap")
        self.addCleanup(clients.close)
        st.wait_for(lambda: clients.heads() >= 32, 60, "32 downloads begun", log)
        time.sleep(5)
        clients.again = False
        # Once the last refusals are in, 32 requests at most are still
        # answered: their downloads, which wait on the store, keep their
        # places to their end.
        st.wait_for(lambda: clients.admitted() <= 32, 30, "at most 32 requests waiting on the store (%d are)"
                    % clients.admitted(), log)
        self.assertGreater(clients.refusals, 16)
        self.assertEqual(clients.texts, {b"Service Unavailable: too many requests wait on the store\n"})
        self.answers_the_others(port)
        # The clients go: what their downloads asked of the store is let go.
        self.assertGreater(store.replying, 0)
        clients.close()
        st.wait_for(lambda: store.replying == 0, 30, "the store's replies to the clients that left to end (%d go on)"
                    % store.replying, log)
        self.assertNotIn("Too many open files", st.text(log))

    def test_downloads_from_a_store_that_never_answers_start_no_thread(self):
        store = stalledstore.NeverAnswers()
        self.addCleanup(store.close)
        srv, port, log = self.serve(store)
        before = threads(srv.pid)
        most, done = [before], threading.Event()

        def sample():
            while not done.wait(0.01):
                most[0] = max(most[0], threads(srv.pid))
        sampler = threading.Thread(target=sample)
        sampler.start()
        waiting = []
        try:
            for _ in range(40):
                c = socket.create_connection(("127.0.0.1", port), timeout=30)
                c.sendall(b"GET /skerry/v2/CARCHIVED1.pcap HTTP/1.1\r\nHost: x\r\n\r\n")
                waiting.append(c)
            # The requests check their members, side by side as far as
            # the threads for that go, on every thread for the store.
            st.wait_for(lambda: store.open_count() >= 16, 30, "the member checks", log)
            self.answers_the_others(port)
        finally:
            done.set()
            sampler.join()
        self.assertEqual(most[0], before, "threads started for the requests")
        for c in waiting:
            c.close()
        # The clients have gone: so has every request made for them.
        st.wait_for(lambda: store.open_count() == 0, 30, "the requests to the store to be let go (%d are open)"
                    % store.open_count(), log)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
