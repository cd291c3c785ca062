#!/usr/bin/python3
"""What `skerrow http` spends on requests it must refuse and on downloads
whose clients stop reading: the time to the answer of a body declared far
past the limit (10^12 bytes, sent or not), of one declared at 20 MiB and
never sent, and the resident memory of the server with many downloads held
by clients that never read.

usage: http_limits_bench.py <skerrow> <store_retrieval_fixture> [stalled, default 1000]
Prints the figures (goals: both refusals within a second; 4,096 stalled
downloads well under 1 GiB of resident memory)."""
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time

SKERROW, FIXTURE = sys.argv[1], sys.argv[2]
STALLED = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
WAIT = 20  # seconds a refusal is waited for before it counts as none


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def settled_rss(pid, seconds=3):
    """The resident size once it has stopped growing for a while."""
    last, since = rss_kib(pid), time.monotonic()
    while time.monotonic() - since < seconds:
        time.sleep(0.25)
        now = rss_kib(pid)
        if now > last:
            last, since = now, time.monotonic()
    return last


def time_to_reply(port, head, body_rate=0):
    """Seconds until the first byte of the reply to `head` (with body bytes
    sent as fast as the server takes them when `body_rate`), or None."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    t = time.monotonic()
    s.send(head)
    chunk = b"a" * (1 << 16)
    try:
        while time.monotonic() - t < WAIT:
            try:
                if s.recv(1):
                    return time.monotonic() - t
                return None  # closed without a reply
            except BlockingIOError:
                pass
            except OSError:
                return None
            if body_rate:
                try:
                    s.send(chunk)
                except (BlockingIOError, OSError):
                    time.sleep(0.001)
            else:
                time.sleep(0.001)
        return None
    finally:
        s.close()


def show(name, secs):
    print("%-52s %s" % (name, "%.3f s" % secs if secs is not None else "no reply within %d s" % WAIT))


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as tmp:
    root = os.path.join(tmp, "root")
    # One UID of about 16 MiB: more than the kernel's socket buffers take,
    # so every stalled download keeps the server's own buffers full.
    layout = "segment 2024-03-01/big.pcap\n"
    layout += "".join("rec CSTALL0001 100 r%d 1400\n" % i for i in range(115))
    layout += "close sorted\n"
    subprocess.run([FIXTURE, root], input=layout.encode(), check=True)
    log = os.path.join(tmp, "server.log")
    with open(log, "w") as err:
        srv = subprocess.Popen([SKERROW, "http", "-root", root, "-http-bind", "127.0.0.1:0"],
                               stdout=subprocess.DEVNULL, stderr=err)
    try:
        port = None
        deadline = time.monotonic() + 30
        while port is None and time.monotonic() < deadline:
            with open(log, errors="replace") as f:
                m = re.search(r"HTTP API Listening .*port=(\d+)", f.read())
            port = int(m.group(1)) if m else None
            time.sleep(0.05)
        if port is None:
            sys.exit("server did not start")
        req = b"GET /skerry/v2/CSTALL0001.pcap HTTP/1.1\r\nHost: x\r\n\r\n"
        # One whole download first, so the finder has opened its indexes.
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /skerry/v2/CSTALL0001.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = 0
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            got += len(b)
        s.close()
        print("capture size                                         %.1f MiB" % (got / 1048576))

        big = b"POST /skerry/v1/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n"
        show("Content-Length 10^12, body never sent", time_to_reply(port, big))
        show("Content-Length 10^12, body sent as fast as taken", time_to_reply(port, big, body_rate=1))
        mid = b"POST /skerry/v1/ HTTP/1.1\r\nHost: x\r\nContent-Length: 20971520\r\n\r\n"
        show("Content-Length 20 MiB, body never sent", time_to_reply(port, mid))

        # Taken at half the count and at the whole: the first downloads
        # also take the large copy buffers of a fixed budget, so the growth
        # from the half to the whole is what each further download costs.
        base = settled_rss(srv.pid)
        held = []
        half = None
        for n in (STALLED // 2, STALLED - STALLED // 2):
            for _ in range(n):
                c = socket.socket()
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                c.connect(("127.0.0.1", port))
                c.sendall(req)
                held.append(c)
            if half is None:
                half = settled_rss(srv.pid, 5)
        stalled = settled_rss(srv.pid, 5)
        each = (stalled - half) / (STALLED - STALLED // 2)
        print("resident before                                      %d MiB" % (base >> 10))
        print("resident with %5d stalled downloads                 %d MiB" % (STALLED // 2, half >> 10))
        print("resident with %5d stalled downloads                 %d MiB" % (STALLED, stalled >> 10))
        print("each further stalled download                        %d KiB" % each)
        print("projected for 4096                                   %d MiB" %
              ((stalled + each * (4096 - STALLED)) / 1024))
        for c in held:
            c.close()
        time.sleep(3)
        print("resident 3 s after the clients closed                %d MiB" % (rss_kib(srv.pid) >> 10))
    finally:
        srv.kill()
        srv.wait(timeout=30)
