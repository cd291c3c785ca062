"""Object stores that stall, for the stalled-store test and the limits
bench: a TCP listener that takes every connection and never answers, and an
S3 store that answers each request slowly; and a root whose UIDs are in
archives on an S3 store at their address."""
import json
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
import storetest  # noqa: E402

DAY = "2024-03-01"


class NeverAnswers:
    """Takes every connection on loopback and never sends a byte; `held`
    are the connections taken."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.endpoint = "http://127.0.0.1:%d" % self.port
        self.held = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def open_count(self):
        """How many of the connections taken the server still holds open
        (what they sent is read and dropped)."""
        n = 0
        for c in self.held:
            if c.fileno() < 0:
                continue
            try:
                while c.recv(65536, socket.MSG_DONTWAIT):
                    pass
                c.close()  # the server closed it
            except BlockingIOError:
                n += 1
            except OSError:
                c.close()
        return n

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


class Slow:
    """An S3 store on loopback that serves the objects of a local bucket
    directory (GET, with or without a Range), each reply's first `first`
    bytes at once and the rest at `rate` bytes a second; `replying` is how
    many replies are on their way, `asked` how many requests came."""

    def __init__(self, bucket_dir, first=100, rate=50):
        self.dir, self.first, self.rate = bucket_dir, first, rate
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.endpoint = "http://127.0.0.1:%d" % self.port
        self.lock = threading.Lock()
        self.replying = self.asked = 0
        self.conns = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                c = self.sock.accept()[0]
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def reply(self, head):
        """The whole reply to the request `head`."""
        m = re.match(rb"GET /[^/ ]+/([^ ?]+)[^ ]* HTTP/1\.1\r\n", head)
        path = os.path.join(self.dir, m.group(1).decode()) if m else None
        if not path or not os.path.isfile(path):
            return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
        with open(path, "rb") as f:
            data = f.read()
        r = re.search(rb"(?im)^range: *bytes=(\d+)-(\d+)\r$", head)
        if not r:
            return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data
        a, b = int(r.group(1)), min(int(r.group(2)), len(data) - 1)
        if a >= len(data):
            return b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n"
        return (b"HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
                % (b - a + 1, a, b, len(data)) + data[a:b + 1])

    def serve(self, c):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    got = c.recv(65536)
                    if not got:
                        return
                    buf += got
                head, _, buf = buf.partition(b"\r\n\r\n")
                out = self.reply(head + b"\r\n")
                with self.lock:
                    self.asked += 1
                    self.replying += 1
                try:
                    c.sendall(out[:self.first])
                    step = max(1, self.rate // 10)
                    for i in range(self.first, len(out), step):
                        time.sleep(0.1)
                        c.sendall(out[i:i + step])
                finally:
                    with self.lock:
                        self.replying -= 1
        except OSError:
            return
        finally:
            c.close()

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def archived_root(skerrow, fixture, tmp, archived, local, expect=None, archives=1, packets=3):
    """A root of segments of the `archived` UIDs (`archives` of them, each
    holding `packets` packets of every one) and one of the `local` ones, all
    shipped by `skerrow upload` to a local bucket, <tmp>/bucket (the marker
    and the archives' indexes are then under the root); `expect` gets what
    each UID was sent. Returns the root."""
    root, bucket = os.path.join(tmp, "root"), os.path.join(tmp, "bucket")
    names = ["w%d-arch" % i for i in range(archives)] + ["w0-local"]
    layout = []
    for n in names[:-1]:
        layout += ["segment %s/%s.pcap" % (DAY, n)] + ["rec %s %d %s-%s 200" % (u, packets, u, n) for u in archived]
        layout += ["close queue"]
    layout += ["segment %s/w0-local.pcap" % DAY] + ["rec %s 4 %s 200" % (u, u) for u in local]
    layout += ["close queue"] + (["expect " + expect] if expect else [])
    subprocess.run([fixture, root], input=("\n".join(layout) + "\n").encode(), check=True, timeout=60)
    copies = [os.path.join(root, "indexes", "sensorA", DAY, n + ".pcap.zip.uids") for n in names]
    storetest.upload(skerrow, root, ["-os-impl=local", "-os-bucket=" + bucket, "-os-path=sensorA"], copies,
                     os.path.join(tmp, "upload.log"))
    return root


def point_marker(root, endpoint, bucket="stalled"):
    """The sensor's marker now names an S3 store at `endpoint`."""
    path = os.path.join(root, "sensors", "sensorA.json")
    with open(path) as f:
        m = json.load(f)
    m.update({"implemenation": "s3", "bucket": bucket, "endpoint": endpoint})
    with open(path, "w") as f:
        json.dump(m, f)


def server_flags(endpoint, bucket="stalled"):
    return ["-os-impl=s3", "-os-bucket=" + bucket, "-os-path=sensorA", "-os-endpoint=" + endpoint]


def server_env():
    """Credentials for the fixture store only: it never checks them."""
    return dict(os.environ, AWS_ACCESS_KEY_ID="stalled", AWS_SECRET_ACCESS_KEY="stalled-fixture-secret")


def leave_local_disk(root):
    """The archived UIDs' segments leave local disk (once the day's database
    names their sorted indexes)."""
    for name in os.listdir(os.path.join(root, DAY)):
        if re.match(r"w\d+-arch\.pcap($|\.index$|\.index\.optimized$)", name):
            os.unlink(os.path.join(root, DAY, name))
