#!/usr/bin/python3
"""What `skerrow http` spends on hostile clients:

- refusals: the time to the answer of a body declared far past the limit
  (10^12 bytes, sent or not) and of one declared at 20 MiB and never sent;
- floods of requests that parse into many values (a 10 MiB form body of
  "a&" pairs, heads of 1 MiB made of empty header lines, queries of 1 MiB
  of "a&" pairs) and of large form bodies (chunked and with a length): for
  each, the replies, the peak resident memory during the flood, the resident
  memory once it is over, and the latency of a normal request meanwhile;
- trickling connections (a head and then one body byte every 3 s, or a head
  sent one byte every 3 s): threads, peak resident memory and what each
  waiting connection holds, the latency of a normal request meanwhile, and
  the resident memory once they have closed;
- heads waiting for a body (heads of about 1 MB, and of 32 KiB, each with
  "Content-Length: 1" and no body): the replies, what each waiting
  connection holds, the latency of a normal request meanwhile, and the
  resident memory once they have closed;
- connections past the cap (the server under a lowered descriptor limit,
  and under the usual hard limit of 20,000: more connections than it takes,
  each waiting for its body's one byte): how many normal requests are
  answered meanwhile, and how the waiting ones ended;
- downloads held by clients that never read: resident memory, threads and
  the latency of a normal request meanwhile;
- a burst of them (4,096 sent at once by clients with a 4 KiB receive
  buffer, and 4,096 sent by four processes within about a second): the
  slowest first byte of a reply, the peak of threads, and the latency of a
  normal request (a plain download of 20 packets beside the second) every
  0.2 s meanwhile;
- descriptors (the server under a limit of 1,024): 1,000 clients at once
  ask for a UID of 2.4 MB in 10 segments and read its reply as it comes,
  and 1,000 that come within 2 s each take 16 KiB of it every 50 ms: how
  the replies ended (whole, cut short, refused with 503), the most
  descriptors the server held and the log's "Too many open files" and
  "Failed to open pcap";
- a crowd of large heads: 1,000 clients at once each send one head of
  about 1 MB (cut, whole, at the limit or past it, fast or at 250 kB/s):
  how each kind was answered, and the latency of a plain request on a new
  connection beside them and against the idle server;
- a stalled object store: downloads of 32 archived UIDs wait on a store
  that takes connections and never answers (-finder=os and -finder=hybrid):
  the latency of the search page and of a UID on local disk beside them,
  and against the same server while nothing waits;
- steady readers (`skerrow allinone` under a limit of 1,024 descriptors):
  300 clients download the 16 MiB capture and each take 8 KiB of it every
  50 ms: how "/metrics" on the metrics port, the search page and a UID no
  segment holds are answered beside them, and how long they take;
- a slow object store (-finder=hybrid under a limit of 1,024 descriptors):
  320 clients download a UID held in 4 archives from a store that sends the
  first 100 bytes of each reply at once and then 50 bytes a second, each
  asking again a second after a 503: how the search page, a UID on local
  disk and a UID no archive holds are answered beside them, the server's
  threads, descriptors and resident memory meanwhile, and 10 s and 40 s
  after the clients have gone;
- refused HEAD requests: what follows the head of each refusal;
- small downloads on a kept connection: the time of each of four in a
  row, and the requests a second of 10,000 from 8 connections, kept alive
  and with a new connection each.

usage: http_limits_bench.py <skerrow> <store_retrieval_fixture> [stalled, default 1000]
                            [--trickle 4200,10000] [--floods pairs,lines,query,chunked,declared]
                            [--only refusals,floods,trickle,waiting,cap,stalled,burst,spread,crowd,osstall,
                                    steady,osslow,head,kept]
                            [--waiting 1000:999946,10000:32768] [--cap 2048:1600,20000:15100]
                            [--burst 4096] [--spread clients:nofile, default 1000:1024]
                            [--crowd 1000] [--osstall count[:nofile], default 32]
                            [--steady clients:nofile, default 300:1024]
                            [--osslow clients:nofile, default 320:1024]
Goals: refusals within a second; a normal request answered within 1 s
during every flood, beside 10,000 trickling connections, beside heads
waiting for their body, past the connection cap and beside thousands of
stalled downloads; a flood costs a few times its raw bytes and its memory
comes back; each waiting connection holds a few tens of KiB at most; 4,096
stalled downloads well under 1 GiB and a few dozen threads; a burst of
4,096 with its slowest first byte within 1 s, a normal request beside it
within 0.1 s, and at most 64 threads; no reply of the descriptor run cut
short; a plain request answered within 0.5 s beside the crowd of heads,
every head past the limit answered 431, and a plain request beside the
stalled store as fast as against the idle server; "/metrics", the search
page and a UID nowhere answered at once beside the steady readers and beside
the slow store, whose downloads keep the server's threads as they were and
whose clients, once gone, leave nothing held; no refusal of HEAD
carries a body; a small reply on a kept connection as fast as on a new
one."""
import argparse
import collections
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("skerrow")
ap.add_argument("fixture")
ap.add_argument("stalled", nargs="?", type=int, default=1000)
ap.add_argument("--trickle", default="4200,10000")
ap.add_argument("--only",
                default="refusals,floods,trickle,waiting,cap,stalled,burst,spread,crowd,osstall,steady,osslow,head,kept")
ap.add_argument("--burst", type=int, default=4096)
ap.add_argument("--crowd", type=int, default=1000)
ap.add_argument("--osstall", default="32")
ap.add_argument("--spread", default="1000:1024")
ap.add_argument("--steady", default="300:1024")
ap.add_argument("--osslow", default="320:1024")
ap.add_argument("--waiting", default="1000:999946,10000:32768")
ap.add_argument("--cap", default="2048:1600,20000:15100")
ap.add_argument("--floods", default="pairs,lines,query,chunked,declared")
args = ap.parse_args()
SKERROW, FIXTURE, STALLED = args.skerrow, args.fixture, args.stalled
ONLY = set(args.only.split(","))
WAIT = 20  # seconds a refusal is waited for before it counts as none
SMALL = b"GET /skerry/v2/CSMALL0001.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(field + r":\s+(\d+)", f.read()).group(1))


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def threads(pid):
    return status_kib(pid, "Threads")


def settled_rss(pid, seconds=3):
    """The resident size once it has stopped growing for a while."""
    last, since = rss_kib(pid), time.monotonic()
    while time.monotonic() - since < seconds:
        time.sleep(0.25)
        now = rss_kib(pid)
        if now > last:
            last, since = now, time.monotonic()
    return last


class Highest:
    """The highest of `sample()` from now on, taken every `every` seconds."""

    def __init__(self, sample, every):
        self.sample, self.every = sample, every
        self.peak, self.stop = sample(), threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop.wait(self.every):
            try:
                self.peak = max(self.peak, self.sample())
            except (OSError, AttributeError):
                return

    def done(self):
        self.stop.set()
        self.t.join()
        return self.peak


class Peak(Highest):
    """The highest resident size from now on: the kernel's own high-water
    mark, reset here, beside samples taken every 20 ms."""

    def __init__(self, pid):
        self.pid = pid
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
            self.hwm = True
        except OSError:
            self.hwm = False
        super().__init__(lambda: rss_kib(pid), 0.02)

    def done(self):
        peak = super().done()
        return max(peak, status_kib(self.pid, "VmHWM")) if self.hwm else peak


def answer(port, req, timeout=10):
    """The status of the reply to `req` on a new connection, read whole, and
    the seconds it took; (None, None) when none came within `timeout`."""
    t = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.settimeout(max(0.1, timeout - (time.monotonic() - t)))
        s.sendall(req)
        got = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
        s.close()
    except OSError:
        return None, None
    m = re.match(rb"HTTP/1\.1 (\d+)", got)
    return (m.group(1).decode() if m else "closed"), time.monotonic() - t


def normal_request(port, timeout, req=SMALL):
    """The seconds a small download (or `req`) on a new connection takes, or
    None when it gets no whole answer within `timeout`."""
    status, took = answer(port, req, timeout)
    return took if status == "200" else None


class Probe:
    """A normal request (a small download on a new connection) every 250 ms
    while a flood or the trickling connections go on: its latencies, and
    those that got no whole answer within `timeout`."""

    def __init__(self, port, timeout=15, every=0.25):
        self.port, self.timeout, self.every = port, timeout, every
        self.times, self.failed, self.stop = [], 0, threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def one(self):
        return normal_request(self.port, self.timeout)

    def run(self):
        while not self.stop.is_set():
            d = self.one()
            if d is None:
                self.failed += 1
            else:
                self.times.append(d)
            self.stop.wait(self.every)

    def done(self):
        self.stop.set()
        self.t.join()
        if not self.times:
            return "no answer in %d tries (%d s each)" % (self.failed, self.timeout)
        text = "median %.3f s, worst %.3f s" % (statistics.median(self.times), max(self.times))
        if self.failed:
            text += ", %d of %d with no answer within %d s" % (
                self.failed, self.failed + len(self.times), self.timeout)
        return text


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


def exchange(port, parts, timeout=120):
    """Sends `parts` (bytes, one after the other) and reads the reply to its
    end; the status line's code, or what went wrong."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.settimeout(timeout)
        try:
            for p in parts:
                s.sendall(p)
        except OSError:
            pass  # refused before all was sent: the reply tells
        got = b""
        while len(got) < 64:
            b = s.recv(65536)
            if not b:
                break
            got += b
        while s.recv(1 << 20):
            pass
        s.close()
        m = re.match(rb"HTTP/1\.[01] (\d+)", got)
        return m.group(1).decode() if m else "no reply"
    except ConnectionResetError:
        return "reset"
    except OSError as e:
        return type(e).__name__


def flood(pid, port, name, clients, request, raw):
    """`clients` connections at once, each sending `request()` parts."""
    base = settled_rss(pid, 2)
    peak = Peak(pid)
    probe = Probe(port)
    out = collections.Counter()
    lock = threading.Lock()

    def client():
        r = exchange(port, request())
        with lock:
            out[r] += 1
    t0 = time.monotonic()
    ts = [threading.Thread(target=client) for _ in range(clients)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    took = time.monotonic() - t0
    latency = probe.done()
    top = peak.done()
    time.sleep(5)
    after = rss_kib(pid)
    time.sleep(10)
    later = rss_kib(pid)
    print("%s: %d clients of %.1f MiB each" % (name, clients, raw / 1048576))
    print("  replies %s in %.1f s" % (", ".join("%s x%d" % kv for kv in sorted(out.items())), took))
    print("  resident before %d MiB, peak %d MiB (+%d MiB, %.1f times the raw bytes), 5 s after %d MiB,"
          " 15 s after %d MiB" % (base >> 10, top >> 10, (top - base) >> 10, (top - base) * 1024 / (raw * clients),
                                  after >> 10, later >> 10))
    print("  a normal request meanwhile: %s" % latency)


MIB = 1 << 20


def flood_pairs(pid, port):
    # A 10 MiB form body of "a&" pairs behind one real value.
    pairs = b"uid=CSMALL0001&" + b"a&" * ((10 * MIB - 15) // 2)
    form = b"POST /skerry/v1/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" \
           b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(pairs)
    flood(pid, port, "form body of 'a&' pairs", 8, lambda: [form, pairs], len(pairs))


def flood_lines(pid, port):
    # Heads just under 1 MiB made of empty header lines.
    start = b"GET /ui/?uid=CSMALL0001 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    lines = b"a:\n" * ((MIB - len(start) - 16) // 3)
    flood(pid, port, "head of empty header lines", 40, lambda: [start + lines + b"\r\n"],
          len(start) + len(lines))


def flood_query(pid, port):
    # Queries of "a&" pairs up to 1 MiB.
    q = b"GET /skerry/v1/?uid=CSMALL0001&" + b"a&" * ((MIB - 100) // 2) + \
        b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    flood(pid, port, "query of 'a&' pairs", 40, lambda: [q], len(q))


# Large form bodies that hold one value: the budget for bodies held in
# memory decides how many are taken at once. They go to the search page,
# which answers from the values alone: a download would also take one of
# the large copy buffers that downloads share and keep.
VALUE = b"uid=CSMALL0001&pad=" + b"p" * (10 * MIB - 19)


def flood_chunked(pid, port):
    chunked = [b"POST /ui/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"]
    for i in range(0, len(VALUE), MIB):
        part = VALUE[i:i + MIB]
        chunked.append(b"%x\r\n%s\r\n" % (len(part), part))
    chunked.append(b"0\r\n\r\n")
    flood(pid, port, "chunked form body, 1 MiB chunks", 60, lambda: chunked, len(VALUE))


def flood_declared(pid, port):
    declared = b"POST /ui/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" \
               b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(VALUE)
    flood(pid, port, "form body with its length", 60, lambda: [declared, VALUE], len(VALUE))


FLOODS = [flood_pairs, flood_lines, flood_query, flood_chunked, flood_declared]


def open_waiting(port, count, head):
    """`count` connections that have sent `head`; those that could not
    connect, and the seconds it took."""
    socks, failed = [], 0
    t0 = time.monotonic()
    for _ in range(count):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(head)
            socks.append(s)
        except OSError:
            failed += 1
            s.close()
    return socks, failed, time.monotonic() - t0


def trickle(pid, port, count, kind):
    """`count` connections that trickle (see the module's text) for a while;
    a normal request is probed meanwhile."""
    base = settled_rss(pid, 2)
    if kind == "body":
        head = b"GET /ui/?uid=CSMALL0001 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
        drip, hold = b"a", 24
    else:
        head = b"GET /ui/?uid=CSMALL0001 HTTP/1.1\r\nHost: x\r\nX-Slow: "
        drip, hold = b"b", 9  # within the head deadline
    peak = Peak(pid)
    socks, failed, opened = open_waiting(port, count, head)
    for s in socks:
        s.setblocking(False)
    probe = Probe(port)
    most_threads = threads(pid)
    end = time.monotonic() + hold
    while time.monotonic() < end:
        for s in socks:
            try:
                s.send(drip)
            except OSError:
                pass
        most_threads = max(most_threads, threads(pid))
        time.sleep(3)
    latency = probe.done()
    held = rss_kib(pid)
    top = peak.done()
    for s in socks:
        s.close()
    time.sleep(5)
    after = rss_kib(pid)
    what = "a head, then a body byte every 3 s" if kind == "body" else "a head byte every 3 s"
    print("%d trickling connections (%s), opened in %.1f s%s" %
          (count, what, opened, ", %d could not connect" % failed if failed else ""))
    print("  server threads up to %d; resident before %d MiB, peak %d MiB, %.1f KiB per connection"
          % (most_threads, base >> 10, top >> 10, (held - base) / max(1, len(socks))))
    print("  a normal request meanwhile: %s" % latency)
    print("  resident 5 s after they closed %d MiB" % (after >> 10))


def stalled(pid, port):
    req = b"GET /skerry/v2/CSTALL0001.pcap HTTP/1.1\r\nHost: x\r\n\r\n"
    # Taken at half the count and at the whole: the first downloads also
    # take the large copy buffers of a fixed budget, so the growth from the
    # half to the whole is what each further download costs.
    base = settled_rss(pid)
    base_threads = threads(pid)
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
            half = settled_rss(pid, 5)
    full = settled_rss(pid, 5)
    each = (full - half) / (STALLED - STALLED // 2)
    probe = Probe(port, timeout=1)
    time.sleep(15)
    latency = probe.done()
    print("resident before                                      %d MiB, %d threads" % (base >> 10, base_threads))
    print("resident with %5d stalled downloads                 %d MiB" % (STALLED // 2, half >> 10))
    print("resident with %5d stalled downloads                 %d MiB, %d threads" %
          (STALLED, full >> 10, threads(pid)))
    print("each further stalled download                        %d KiB" % each)
    print("projected for 4096                                   %d MiB" %
          ((full + each * (4096 - STALLED)) / 1024))
    print("a normal request meanwhile (15 s, 1 s each)          %s" % latency)
    for c in held:
        c.close()
    time.sleep(3)
    print("resident 3 s after the clients closed                %d MiB" % (rss_kib(pid) >> 10))
    time.sleep(12)
    print("resident 15 s after the clients closed               %d MiB, %d threads" % (rss_kib(pid) >> 10, threads(pid)))


def probe_process(port, every, stop, times, failed, req=SMALL):
    """A normal request (or `req`) every `every` seconds until `stop` is
    set, in a process of its own so that the clients of a burst keep it
    waiting for nothing of theirs."""
    while not stop.is_set():
        d = normal_request(port, 15, req)
        if d is None:
            failed.value += 1
        else:
            times.append(d)
        stop.wait(every)


def burst_clients(port, count, over, go, release, first, closed, none):
    """`count` downloads of the 16 MiB capture by clients with a 4 KiB
    receive buffer that never read, in a process of its own: sent one after
    another over `over` seconds (0: as fast as they go) once `go` is set,
    and held until `release` is; `first` gets the time from each request's
    send to the first byte of its reply, `closed` and `none` count those
    closed without one and those with none in 60 s."""
    import select
    req = b"GET /skerry/v2/CSTALL0001.pcap HTTP/1.1\r\nHost: x\r\n\r\n"
    go.wait()
    ep = select.epoll()
    socks, sent, waiting = [], [], {}

    def look(timeout):
        for fd, _ in ep.poll(timeout):
            i = waiting.pop(fd, None)
            if i is None:
                continue
            ep.unregister(fd)
            try:
                b = socks[i].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            except OSError:
                b = b""
            if b:
                first.append(time.monotonic() - sent[i])
            else:
                closed.value += 1
    t0 = time.monotonic()
    for n in range(count):
        if over:
            time.sleep(max(0, t0 + over * n / count - time.monotonic()))
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.settimeout(30)
        try:
            c.connect(("127.0.0.1", port))
            c.sendall(req)
        except OSError:
            c.close()
            continue
        sent.append(time.monotonic())
        socks.append(c)
        waiting[c.fileno()] = len(socks) - 1
        ep.register(c.fileno(), select.EPOLLIN)
        # The replies that have come meanwhile are seen as they come.
        look(0)
    deadline = time.monotonic() + 60
    while waiting and time.monotonic() < deadline:
        look(1)
    none.value += len(waiting)
    ep.close()
    release.wait()
    for c in socks:
        c.close()


def burst(pid, port, count, over=0.0, senders=1, plain=SMALL):
    """`count` downloads of the 16 MiB capture by clients with a 4 KiB
    receive buffer that never read, sent by `senders` processes at once,
    each one after another over `over` seconds (0: as fast as they go),
    beside a plain download (`plain`) on a new connection every 0.2 s: the
    slowest first byte of a reply (from the request's send), how many got
    none, the plain download's latency and the peak threads."""
    import multiprocessing
    base_threads = threads(pid)
    manager = multiprocessing.Manager()
    stop, times, failed = manager.Event(), manager.list(), manager.Value("i", 0)
    prober = multiprocessing.Process(target=probe_process, args=(port, 0.2, stop, times, failed, plain))
    prober.start()
    go, release, first = manager.Event(), manager.Event(), manager.list()
    closed, none = manager.Value("i", 0), manager.Value("i", 0)
    share = [count // senders + (1 if i < count % senders else 0) for i in range(senders)]
    procs = [multiprocessing.Process(target=burst_clients, args=(port, n, over, go, release, first, closed, none))
             for n in share]
    for p in procs:
        p.start()
    time.sleep(1)
    peak = Highest(lambda: threads(pid), 0.01)
    t0 = time.monotonic()
    go.set()
    while len(first) + closed.value + none.value < count and any(p.is_alive() for p in procs):
        time.sleep(0.05)
    took = time.monotonic() - t0
    time.sleep(2)
    stop.set()
    prober.join()
    most = peak.done()
    release.set()
    for p in procs:
        p.join()
    time.sleep(5)
    after = threads(pid)
    got = list(first)
    print("burst of %d stalled downloads from %d process%s%s, all answered after %.2f s" %
          (count, senders, "es" if senders > 1 else "", ", each sending one after another over %.1f s" % over
           if over else ", as fast as they connect", took))
    print("  first byte: median %.3f s, slowest %.3f s; %d closed without one, %d with none in 60 s" %
          (statistics.median(got) if got else 0, max(got) if got else 0, closed.value, none.value))
    lat = list(times)
    print("  %s every 0.2 s meanwhile: %s" % (
        "a plain download of %s" % re.search(rb"/(C\w+)\.pcap", plain).group(1).decode(),
        "median %.3f s, worst %.3f s%s" % (statistics.median(lat), max(lat),
                                           ", %d with no answer within 15 s" % failed.value if failed.value else "")
        if lat else "no answer in %d tries" % failed.value))
    print("  server threads before %d, at the peak %d; 5 s after the clients closed %d" %
          (base_threads, most, after))
    manager.shutdown()


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def spread(pid, port, count, log, pace=None):
    """`count` clients at once (each with a 16 KiB receive buffer) ask for
    the UID spread over 10 segments and read its reply as it comes (or, with
    `pace`, (bytes, seconds), that many bytes every so many seconds, with the
    system's receive buffer), a
    normal request probed beside them: how the replies ended, the most
    descriptors the server held, and how often the log says it had none
    left."""
    import select
    req = b"GET /skerry/v2/CSPREAD001.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    probe = Probe(port, timeout=15, every=0.2)
    held = Highest(lambda: open_descriptors(pid), 0.01)
    time.sleep(0.5)
    ep = select.epoll()
    socks, got, out = {}, {}, collections.Counter()
    unborn = 0
    t0 = time.monotonic()

    def connect():
        c = socket.socket()
        if not pace:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        c.setblocking(False)
        try:
            c.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        socks[c.fileno()] = c
        got[c.fileno()] = [b"", False]  # what came, and whether the request went
        ep.register(c.fileno(), select.EPOLLOUT | select.EPOLLIN)
    # Paced clients come over two seconds, the others all at once.
    for _ in range(0 if pace else count):
        connect()
    unborn = count if pace else 0

    def ended(fd, what):
        ep.unregister(fd)
        socks.pop(fd).close()
        out[what] += 1

    def judge(data):
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.match(rb"HTTP/1\.1 (\d+)", head)
        n = re.search(rb"(?im)^content-length: *(\d+)", head)
        if not m:
            return "closed without a reply"
        if m.group(1) == b"200":
            return "200 whole" if n and int(n.group(1)) == len(body) else "200 cut short"
        if m.group(1) == b"503":
            return "503 with Retry-After" if re.search(rb"(?im)^retry-after:", head) else "503"
        return m.group(1).decode()

    def take(fd, most):
        state = got[fd]
        try:
            b = socks[fd].recv(most)
        except BlockingIOError:
            return
        except OSError:
            return ended(fd, "reset" if not state[0] else judge(state[0]))
        if not b:
            ended(fd, judge(state[0]))
        else:
            state[0] += b
    deadline = time.monotonic() + 120
    while pace and (socks or unborn) and time.monotonic() < deadline:
        # Paced readers: each takes at most `pace[0]` bytes every
        # `pace[1]` seconds from the moment its request is sent.
        turn = time.monotonic()
        for _ in range(min(unborn, max(1, int(count * pace[1] / 2)))):
            connect()
            unborn -= 1
        for fd in list(socks):
            if got[fd][1]:
                take(fd, pace[0])
                continue
            try:
                socks[fd].send(req)
                got[fd][1] = True
            except OSError:
                pass
        time.sleep(max(0, pace[1] - (time.monotonic() - turn)))
    while socks and time.monotonic() < deadline:
        for fd, ev in ep.poll(1):
            c = socks.get(fd)
            if c is None:
                continue
            state = got[fd]
            if not state[1] and ev & select.EPOLLOUT:
                try:
                    c.send(req)
                except OSError:
                    ended(fd, "could not send")
                    continue
                state[1] = True
                ep.modify(fd, select.EPOLLIN)
                continue
            if ev & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR):
                take(fd, 1 << 20)
    for fd in list(socks):
        ended(fd, "no end within 120 s")
    took = time.monotonic() - t0
    ep.close()
    latency = probe.done()
    most = held.done()
    with open(log, errors="replace") as f:
        text = f.read()
    emfile, unopened = text.count("Too many open files"), text.count("Failed to open pcap")
    print("%d clients %s for a UID in 10 segments%s: %s in %.1f s" %
          (count, "within 2 s" if pace else "at once",
           ", each reading %d KiB every %d ms" % (pace[0] >> 10, pace[1] * 1000) if pace else "",
           ", ".join("%s x%d" % kv for kv in sorted(out.items())), took))
    print("  descriptors held up to %d; \"Too many open files\" %d times in the log, \"Failed to open pcap\" %d"
          % (most, emfile, unopened))
    print("  a normal request every 0.2 s meanwhile: %s" % latency)


def crowd_clients(port, kinds, go, out):
    """Clients of `kinds` ((kind, pace) pairs) in one process, all at once
    once `go` is set: each sends its head at its pace (bytes a second, 0: as
    fast as taken) and reads its reply; `out` gets "kind pace: status"."""
    import select
    heads = {}
    for kind, _ in kinds:
        if kind not in heads:
            start = b"GET /ui/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: "
            size = {"cut": 1000000, "whole": 1000000, "limit": MIB, "over": MIB + 1}[kind]
            end = b"" if kind == "cut" else b"\r\n\r\n"
            heads[kind] = start + b"p" * (size - len(start) - len(end)) + end
    go.wait()
    ep = select.epoll()
    conns = {}
    t0 = time.monotonic()
    for kind, pace in kinds:
        c = socket.socket()
        c.setblocking(False)
        try:
            c.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        conns[c.fileno()] = [c, kind, pace, 0, b""]
        ep.register(c.fileno(), select.EPOLLOUT | select.EPOLLIN)

    def end(fd, status):
        c, kind, pace = conns.pop(fd)[:3]
        ep.unregister(fd)
        c.close()
        out.append("%s%s: %s" % (kind, " at %d kB/s" % (pace // 1000) if pace else " fast", status))
    deadline = t0 + 60
    while conns and time.monotonic() < deadline:
        now = time.monotonic()
        for fd, ev in ep.poll(0.02):
            st = conns.get(fd)
            if st is None:
                continue
            c, kind, pace, sent, got = st
            head = heads[kind]
            if ev & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR):
                try:
                    b = c.recv(65536)
                except BlockingIOError:
                    b = None
                except OSError:
                    end(fd, "reset" if not got else got[9:12].decode())
                    continue
                if b == b"":
                    m = re.match(rb"HTTP/1\.1 (\d+)", st[4])
                    end(fd, m.group(1).decode() if m else "closed without a reply")
                    continue
                if b:
                    st[4] += b
            if ev & select.EPOLLOUT and sent < len(head):
                allowed = len(head) if not pace else min(len(head), int((now - t0) * pace) + 16384)
                if allowed > sent:
                    try:
                        st[3] += c.send(head[sent:allowed])
                    except BlockingIOError:
                        pass
                    except OSError:
                        continue
                if st[3] >= len(head):
                    if kind == "cut":
                        end(fd, "cut by the client")
                        continue
                    ep.modify(fd, select.EPOLLIN)
    for fd in list(conns):
        end(fd, "no end within 60 s")


def crowd(port, count):
    """`count` clients at once that each send one head of about 1 MB: cut
    (1,000,000 bytes and no end), whole (1,000,000 bytes), at the limit
    (1 MiB) or over it (1 MiB + 1), a half of each as fast as the server
    takes it and the other at 250 kB/s; a plain request on a new connection
    every 0.2 s, from a process of its own, first for 3 s against the idle
    server, then meanwhile."""
    import multiprocessing
    manager = multiprocessing.Manager()
    stop, times, failed = manager.Event(), manager.list(), manager.Value("i", 0)
    prober = multiprocessing.Process(target=probe_process, args=(port, 0.2, stop, times, failed))
    prober.start()
    time.sleep(3)
    stop.set()
    prober.join()
    idle = list(times)
    kinds = [(("cut", "whole", "limit", "over")[i % 4], 0 if (i // 4) % 2 == 0 else 250000) for i in range(count)]
    go, out = manager.Event(), manager.list()
    procs = [multiprocessing.Process(target=crowd_clients, args=(port, kinds[i::8], go, out)) for i in range(8)]
    for p in procs:
        p.start()
    time.sleep(1)
    stop.clear()
    times[:] = []
    failed.value = 0
    prober = multiprocessing.Process(target=probe_process, args=(port, 0.2, stop, times, failed))
    prober.start()
    time.sleep(0.5)
    t0 = time.monotonic()
    go.set()
    for p in procs:
        p.join()
    took = time.monotonic() - t0
    time.sleep(1)
    stop.set()
    prober.join()
    busy = list(times)

    def summary(lat, missed):
        if not lat:
            return "no answer in %d tries" % missed
        return "median %.1f ms, worst %.1f ms%s" % (
            statistics.median(lat) * 1000, max(lat) * 1000,
            ", %d with no answer within 15 s" % missed if missed else "")
    print("%d clients at once, each with one head of about 1 MB, ended in %.1f s:" % (count, took))
    for what, n in sorted(collections.Counter(out).items()):
        print("  %-50s x%d" % (what, n))
    print("  a plain request every 0.2 s, idle server (3 s):   %s" % summary(idle, 0))
    print("  a plain request every 0.2 s, beside the crowd:    %s" % summary(busy, failed.value))
    manager.shutdown()


def os_stalled(tmp, count, nofile=None):
    """`count` downloads of archived UIDs from an object store that takes
    connections and never answers, and plain requests on new connections
    beside them (the search page, and with -finder=hybrid a UID on local
    disk), each first against the same server while nothing waits; under
    the descriptor limit `nofile` when given."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "store", "retrieval",
                                    "tests"))
    import stalledstore
    uids = ["CARCH%05d" % i for i in range(count)]
    os.makedirs(os.path.join(tmp, "osstall"))
    root = stalledstore.archived_root(SKERROW, FIXTURE, os.path.join(tmp, "osstall"), uids, ["CSMALL0001"])
    store = stalledstore.NeverAnswers()
    stalledstore.point_marker(root, store.endpoint)
    ui = b"GET /ui/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    local = SMALL
    for finder in ("os", "hybrid"):
        flags = ["-finder=" + finder, "-debug", *stalledstore.server_flags(store.endpoint)]
        with Server(root, tmp, nofile, warm=None, flags=flags, env=stalledstore.server_env(),
                    ready=None if finder == "os" else " Index done ") as srv:
            port = srv.port
            if finder == "hybrid":
                stalledstore.leave_local_disk(root)
            probes = [("the search page", ui)] + ([("a UID on local disk", local)] if finder == "hybrid" else [])
            idle = {name: [normal_request(port, 10, req) for _ in range(5)] for name, req in probes}
            before = len(store.held)
            waiting = []
            for u in uids:
                c = socket.create_connection(("127.0.0.1", port))
                c.sendall(b"GET /skerry/v2/%s.pcap HTTP/1.1\r\nHost: x\r\n\r\n" % u.encode())
                waiting.append(c)
            time.sleep(2)
            busy = {name: [] for name, _ in probes}
            end = time.monotonic() + 10
            while time.monotonic() < end or len(busy[probes[0][0]]) < 3:
                for name, req in probes:
                    busy[name].append(normal_request(port, 10, req))
                time.sleep(0.25)
            ends = replied(waiting, 0.2)
            print("-finder=%s, %d downloads of archived UIDs waiting on a store that never answers%s"
                  " (it holds %d connections of the server; the downloads: %s):" % (
                      finder, count, " under a descriptor limit of %d" % nofile if nofile else "",
                      len(store.held) - before, ends))
            for name, _ in probes:
                for what, got in (("idle", idle[name]), ("beside them", busy[name])):
                    ok = [x for x in got if x is not None]
                    print("  %-22s %-12s %s" % (name + ",", what + ":", "median %.1f ms, worst %.1f ms%s" % (
                        statistics.median(ok) * 1000, max(ok) * 1000,
                        ", %d of %d with no answer within 10 s" % (len(got) - len(ok), len(got))
                        if len(ok) < len(got) else "") if ok else "no answer in %d tries (10 s each)" % len(got)))
            for c in waiting:
                c.close()
    store.close()


def probe_answers(port, req, every, stop, got):
    """`req` asked on a new connection every `every` seconds until `stop`
    is set, in a process of its own (so that the clients beside it keep it
    waiting for nothing of theirs); `got` gets each answer."""
    while not stop.is_set():
        got.append(answer(port, req))
        stop.wait(every)


class Probes:
    """Each of `probes` ((name, port, request)) asked on a new connection
    every `every` seconds, from a process of its own: how each was
    answered."""

    def __init__(self, probes, every):
        import multiprocessing
        self.manager = multiprocessing.Manager()
        self.probes, self.stop = probes, self.manager.Event()
        self.got = {name: self.manager.list() for name, _, _ in probes}
        self.ps = [multiprocessing.Process(target=probe_answers, args=(port, req, every, self.stop, self.got[name]))
                   for name, port, req in probes]
        for p in self.ps:
            p.start()

    def done(self):
        self.stop.set()
        for p in self.ps:
            p.join()
        for name, _, _ in self.probes:
            got = list(self.got[name])
            ends = collections.Counter(st or "no answer in 10 s" for st, _ in got)
            times = sorted(t for st, t in got if t is not None)
            print("  %-24s %s; median %.1f ms, worst %.1f ms" % (
                name + ":", ", ".join("%s x%d" % kv for kv in sorted(ends.items())),
                statistics.median(times) * 1000 if times else 0, times[-1] * 1000 if times else 0))
        self.manager.shutdown()


class Readers:
    """`count` clients that connect one after another over `over` seconds,
    each with the system's receive buffer, send `request` and then take at
    most `take` bytes of the reply every `every` seconds until stopped;
    one whose reply is a 503 asks again `again` seconds later (None: it
    ends). `ends()` says how each ended."""

    def __init__(self, port, count, request, take, every, over=1.0, again=None):
        self.port, self.count, self.request = port, count, request
        self.take, self.every, self.over, self.again = take, every, over, again
        self.out, self.refused = collections.Counter(), 0
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def connect(self):
        c = socket.socket()
        c.setblocking(False)
        try:
            c.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        return [c, b"", False, 0.0]  # socket, what came, request sent, when to ask again

    def judge(self, got):
        m = re.match(rb"HTTP/1\.1 (\d+)", got)
        if not m:
            return "closed without a reply"
        if m.group(1) == b"200":
            head, _, body = got.partition(b"\r\n\r\n")
            n = re.search(rb"(?im)^content-length: *(\d+)", head)
            return "200 whole" if n and int(n.group(1)) == len(body) else "200 cut short"
        return m.group(1).decode()

    def run(self):
        socks, born, t0 = [], 0, time.monotonic()
        while not self.stop.is_set():
            turn = time.monotonic()
            due = min(self.count, int(self.count * (turn - t0) / self.over) + 1)
            while born < due:
                socks.append(self.connect())
                born += 1
            for st in socks:
                c, got, sent, later = st
                if c is None:
                    if turn >= later:
                        st[:] = self.connect()
                    continue
                try:
                    if not sent:
                        c.send(self.request)
                        st[2] = True
                        continue
                    b = c.recv(self.take)
                except BlockingIOError:
                    continue
                except OSError:
                    b = b""
                if b:
                    st[1] += b
                    continue
                c.close()
                end = self.judge(got)
                if end == "503" and self.again is not None:
                    self.refused += 1
                    st[:] = [None, b"", False, turn + self.again]
                    continue
                self.out[end] += 1
                st[0] = None
                st[3] = float("inf")
            self.stop.wait(max(0, self.every - (time.monotonic() - turn)))
        for c, got, _, later in socks:
            if c is not None:
                self.out[self.judge(got).replace("cut short", "still coming") if got else "waiting"] += 1
                c.close()
            elif later != float("inf"):
                self.out["to ask again after a 503"] += 1

    def ends(self):
        self.stop.set()
        self.t.join()
        text = ", ".join("%s x%d" % kv for kv in sorted(self.out.items()))
        if self.again is not None:
            text += "; %d refusals asked again" % self.refused
        return text


def steady(tmp, root, clients, nofile):
    """`clients` downloads of the 16 MiB capture, whose clients each take
    8 KiB every 50 ms, on `skerrow allinone` under a descriptor limit of
    `nofile`: "/metrics" on the metrics port, the search page and a UID no
    segment holds, each asked every second meanwhile."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "store", "tests"))
    from storetest import free_port
    metrics = free_port()
    flags = ["-pkt-bind", os.path.join(tmp, "steady.sock"), "-prometheus-enable",
             "-prometheus-bind", "127.0.0.1:%d" % metrics]
    with Server(root, tmp, nofile, flags=flags, mode="allinone") as srv:
        port = srv.port
        req = b"GET /skerry/v2/CSTALL0001.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        readers = Readers(port, clients, req, 8192, 0.05, over=1.0)
        time.sleep(8)
        print("%d clients each taking 8 KiB of the 16 MiB capture every 50 ms, allinone under a descriptor limit"
              " of %d; beside them for 15 s (descriptors held %d):" % (clients, nofile, open_descriptors(srv.pid)))
        probes = Probes([("/metrics", metrics, b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                         ("the search page", port, b"GET /ui/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                         ("a UID nowhere", port,
                          b"GET /skerry/v2/CNOWHERE01.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")],
                        1.0)
        time.sleep(15)
        probes.done()
        print("  the downloads: %s" % readers.ends())


def os_slow(tmp, clients, nofile):
    """`clients` downloads of a UID held in 4 archives from a store that
    sends the first 100 bytes of each reply at once and then 50 bytes a
    second, each client asking again a second after a 503, on
    -finder=hybrid under a descriptor limit of `nofile`: the search page, a
    UID on local disk and a UID no archive holds asked every 0.5 s for 60 s
    meanwhile; the server's threads, descriptors and resident memory, then
    and 10 s and 40 s after the clients have gone."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "store", "retrieval",
                                    "tests"))
    import stalledstore
    here = os.path.join(tmp, "osslow")
    os.makedirs(here)
    root = stalledstore.archived_root(SKERROW, FIXTURE, here, ["CARCHSLOW1"], ["CSMALL0001"], archives=4)
    store = stalledstore.Slow(os.path.join(here, "bucket"))
    stalledstore.point_marker(root, store.endpoint)
    flags = ["-finder=hybrid", "-debug", *stalledstore.server_flags(store.endpoint)]
    with Server(root, tmp, nofile, warm=None, flags=flags, env=stalledstore.server_env(),
                ready=" Index done ") as srv:
        stalledstore.leave_local_disk(root)
        pid, port = srv.pid, srv.port
        before = (threads(pid), open_descriptors(pid), rss_kib(pid))
        most_threads = Highest(lambda: threads(pid), 0.05)
        most_fds = Highest(lambda: open_descriptors(pid), 0.05)
        peak = Peak(pid)
        req = b"GET /skerry/v2/CARCHSLOW1.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        readers = Readers(port, clients, req, 65536, 0.05, over=1.0, again=1.0)
        print("-finder=hybrid under a descriptor limit of %d, %d clients of a UID in 4 archives on a store that sends"
              " 100 bytes at once and then 50 B/s, each asking again 1 s after a 503; for 60 s beside them:"
              % (nofile, clients))
        get = b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        probes = Probes([("the search page", port, get % b"/ui/"),
                         ("a UID on local disk", port, get % b"/skerry/v2/CSMALL0001.pcap"),
                         ("a UID no archive holds", port, get % b"/skerry/v2/CNOWHERE01.pcap")], 0.5)
        time.sleep(60)
        probes.done()
        during = (threads(pid), open_descriptors(pid), rss_kib(pid))
        print("  the downloads: %s; the store was asked %d times" % (readers.ends(), store.asked))
        top_threads, top_fds, top_rss = most_threads.done(), most_fds.done(), peak.done()
        time.sleep(10)
        after10 = (threads(pid), open_descriptors(pid), rss_kib(pid), store.replying)
        time.sleep(30)
        after40 = (threads(pid), open_descriptors(pid), rss_kib(pid), store.replying)
        print("  threads %d before, %d at 60 s (at most %d), %d and %d 10 s and 40 s after the clients went"
              % (before[0], during[0], top_threads, after10[0], after40[0]))
        print("  descriptors %d before, %d at 60 s (at most %d), %d and %d after" %
              (before[1], during[1], top_fds, after10[1], after40[1]))
        print("  resident %d MiB before, %d MiB at 60 s (at most %d MiB), %d MiB and %d MiB after" %
              (before[2] >> 10, during[2] >> 10, top_rss >> 10, after10[2] >> 10, after40[2] >> 10))
        print("  replies of the store still on their way 10 s and 40 s after: %d and %d" % (after10[3], after40[3]))
    store.close()


def replied(socks, seconds, known=None):
    """How each of `socks` ended within `seconds`: the status code of its
    reply, "closed" (closed or reset without one) or "waiting"; `known`
    keeps what earlier looks found."""
    import select
    known = {} if known is None else known
    open_ = {s.fileno(): s for s in socks if known.get(s, "waiting") == "waiting"}
    poller = select.poll()
    for fd in open_:
        poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + seconds
    while open_ and time.monotonic() < deadline:
        for fd, _ in poller.poll(max(1, int((deadline - time.monotonic()) * 1000))):
            s = open_.pop(fd)
            poller.unregister(fd)
            try:
                b = s.recv(12, socket.MSG_DONTWAIT)
                known[s] = b[9:12].decode() if b.startswith(b"HTTP/1.1 ") else "closed"
            except OSError:
                known[s] = "closed"
    for s in open_.values():
        known[s] = "waiting"
    out = collections.Counter(known[s] for s in socks)
    return ", ".join("%s x%d" % kv for kv in sorted(out.items()))


def waiting_heads(pid, port, count, size):
    """`count` connections each send a head of `size` bytes with
    Content-Length: 1 and no body, and wait."""
    start = b"POST /skerry/v1/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nX-Pad: "
    head = start + b"p" * (size - len(start) - 4) + b"\r\n\r\n"
    base = settled_rss(pid, 2)
    peak = Peak(pid)
    socks = []
    t0 = time.monotonic()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        try:
            s.sendall(head)
        except OSError:
            pass  # refused before all was sent
        socks.append(s)
    opened = time.monotonic() - t0
    known = {}
    early = replied(socks, 0.5, known)
    held = rss_kib(pid)
    probe = Probe(port, timeout=5)
    time.sleep(3)
    latency = probe.done()
    top = peak.done()
    time.sleep(max(0, opened + 11 - (time.monotonic() - t0)))
    late = replied(socks, 1, known)
    for s in socks:
        s.close()
    time.sleep(5)
    after = rss_kib(pid)
    time.sleep(10)
    later = rss_kib(pid)
    print("%d heads of %d bytes waiting for a body (sent in %.1f s)" % (count, size, opened))
    print("  once all were sent: %s; 11 s later: %s" % (early, late))
    print("  resident before %d MiB, with them %d MiB (%.1f KiB per connection), peak %d MiB; "
          "5 s after they closed %d MiB, 15 s after %d MiB"
          % (base >> 10, held >> 10, (held - base) / count, top >> 10, after >> 10, later >> 10))
    print("  a normal request meanwhile (3 s, 5 s each): %s" % latency)


def past_cap(pid, port, count):
    """`count` connections that each send a head and wait for their body's
    one byte; normal requests probed meanwhile."""
    head = b"POST /skerry/v1/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n"
    socks, failed, opened = open_waiting(port, count, head)
    probe = Probe(port, timeout=5)
    time.sleep(20)
    latency = probe.done()
    ends = replied(socks, 1)
    for s in socks:
        s.close()
    print("%d connections waiting for a body's byte (opened in %.1f s%s), server threads %d" %
          (count, opened, ", %d could not connect" % failed if failed else "", threads(pid)))
    print("  a normal request meanwhile (20 s, 5 s each): %s" % latency)
    print("  the waiting ones 20 s on: %s" % ends)


def refused_head(port):
    """Each HEAD refusal: its status and what follows its head."""
    cases = [("Content-Length 20000000", b"HEAD /skerry/v1/ HTTP/1.1\r\nHost: x\r\nContent-Length: 20000000\r\n\r\n"),
             ("1001 query values", b"HEAD /skerry/v1/?" + b"&".join(b"a=%d" % i for i in range(1001)) +
              b" HTTP/1.1\r\nHost: x\r\n\r\n"),
             ("HTTP/2.0", b"HEAD /skerry/v1/ HTTP/2.0\r\nHost: x\r\n\r\n"),
             ("101 header lines", b"HEAD /skerry/v1/ HTTP/1.1\r\nHost: x\r\n" + b"a: 1\r\n" * 100 + b"\r\n")]
    for name, req in cases:
        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        s.sendall(req)
        got = b""
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                got += b
        except OSError:
            pass
        s.close()
        head, _, rest = got.partition(b"\r\n\r\n")
        m = re.search(rb"(?im)^content-length: *(\d+)", head)
        print("HEAD, %-24s %s, Content-Length %s, %d bytes after the head" %
              (name + ":", head.split(b"\r\n")[0].decode(), m.group(1).decode() if m else "none", len(rest)))


SMALL_KEPT = b"GET /skerry/v2/CSMALL0001.pcap HTTP/1.1\r\nHost: x\r\n\r\n"


def read_reply(s, buf):
    """One reply off a kept connection (`buf` holds what came before);
    None when the server closed first."""
    while b"\r\n\r\n" not in buf[0]:
        b = s.recv(65536)
        if not b:
            return None
        buf[0] += b
    head, _, rest = buf[0].partition(b"\r\n\r\n")
    n = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
    while len(rest) < n:
        b = s.recv(65536)
        if not b:
            return None
        rest += b
    buf[0] = rest[n:]
    return head


def kept_requests(port, n):
    """`n` small downloads on connections kept alive (5 a connection)."""
    done = 0
    while done < n:
        c = socket.create_connection(("127.0.0.1", port), timeout=30)
        b = [b""]
        while done < n:
            c.sendall(SMALL_KEPT)
            h = read_reply(c, b)
            if h is None:
                break
            done += 1
            if b"Connection: close" in h:
                break
        c.close()


def fresh_requests(port, n):
    """`n` small downloads, each on a connection of its own."""
    for _ in range(n):
        c = socket.create_connection(("127.0.0.1", port), timeout=30)
        c.sendall(SMALL)
        while c.recv(65536):
            pass
        c.close()


def kept_small(port):
    import multiprocessing
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    times = []
    buf = [b""]
    for _ in range(4):
        t = time.monotonic()
        s.sendall(SMALL_KEPT)
        read_reply(s, buf)
        times.append(time.monotonic() - t)
    s.close()
    print("4 small downloads on one kept connection: %s" % ", ".join("%.1f ms" % (t * 1000) for t in times))
    total, clients = 10000, 8
    for name, fn in (("kept alive (5 a connection)", kept_requests), ("a new connection each", fresh_requests)):
        # A process per client, so that the clients' own work runs at once.
        ps = [multiprocessing.Process(target=fn, args=(port, total // clients)) for _ in range(clients)]
        t = time.monotonic()
        for p in ps:
            p.start()
        for p in ps:
            p.join()
        print("%d small downloads from %d connections, %-27s %.0f requests/s" %
              (total, clients, name + ":", total / (time.monotonic() - t)))


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Server:
    """`skerrow http` (or `mode`) on the bench's root, fresh for each
    measurement, so that none starts from what another left behind: with
    `flags` and `env` beside the usual ones, taken to serve once its log
    also says `ready`, and with a whole download of `warm` first (None:
    none)."""

    def __init__(self, root, tmp, nofile=None, warm="CSTALL0001", flags=(), env=None, ready=None, mode="http"):
        self.log = os.path.join(tmp, "server.log")

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        with open(self.log, "w") as err:
            self.proc = subprocess.Popen([SKERROW, mode, "-root", root, "-http-bind", "127.0.0.1:0", *flags],
                                         stdout=subprocess.DEVNULL, stderr=err, preexec_fn=limit, env=env)
        self.pid, self.port = self.proc.pid, None
        deadline = time.monotonic() + 60
        while self.port is None and time.monotonic() < deadline:
            with open(self.log, errors="replace") as f:
                t = f.read()
            m = re.search(r"HTTP API Listening .*port=(\d+)", t)
            self.port = int(m.group(1)) if m and (ready is None or ready in t) else None
            time.sleep(0.05)
        if self.port is None:
            self.proc.kill()
            with open(self.log, errors="replace") as f:
                sys.exit("server did not start:\n" + f.read()[-3000:])
        self.capture = 0
        if warm is None:
            return
        # One whole download first, so the finder has opened its indexes.
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(b"GET /skerry/v2/%s.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % warm.encode())
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            self.capture += len(b)
        s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait(timeout=30)


with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as tmp:
    root = os.path.join(tmp, "root")
    # One UID of about 16 MiB: more than the kernel's socket buffers take,
    # so every stalled download keeps the server's own buffers full; and a
    # small one for the normal requests.
    layout = "segment 2024-03-01/big.pcap\n"
    layout += "rec CSMALL0001 4 small 200\n"
    layout += "rec CPLAIN0020 20 plain 200\n"
    layout += "".join("rec CSTALL0001 100 r%d 1400\n" % i for i in range(115))
    layout += "close sorted\n"
    subprocess.run([FIXTURE, root], input=layout.encode(), check=True)
    if "refusals" in ONLY:
        with Server(root, tmp) as srv:
            print("capture size                                         %.1f MiB" % (srv.capture / 1048576))
            big = b"POST /skerry/v1/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n"
            show("Content-Length 10^12, body never sent", time_to_reply(srv.port, big))
            show("Content-Length 10^12, body sent as fast as taken",
                 time_to_reply(srv.port, big, body_rate=1))
            mid = b"POST /skerry/v1/ HTTP/1.1\r\nHost: x\r\nContent-Length: 20971520\r\n\r\n"
            show("Content-Length 20 MiB, body never sent", time_to_reply(srv.port, mid))
    if "floods" in ONLY:
        for f in FLOODS:
            if f.__name__[len("flood_"):] not in args.floods.split(","):
                continue
            with Server(root, tmp) as srv:
                f(srv.pid, srv.port)
    if "trickle" in ONLY:
        for n in [int(x) for x in args.trickle.split(",") if x]:
            for kind in ("body", "head"):
                with Server(root, tmp) as srv:
                    trickle(srv.pid, srv.port, n, kind)
    if "waiting" in ONLY:
        for run in [x for x in args.waiting.split(",") if x]:
            count, size = (int(v) for v in run.split(":"))
            with Server(root, tmp) as srv:
                waiting_heads(srv.pid, srv.port, count, size)
    if "cap" in ONLY:
        for run in [x for x in args.cap.split(",") if x]:
            nofile, count = (int(v) for v in run.split(":"))
            with Server(root, tmp, nofile) as srv:
                print("descriptor limit %d:" % nofile, end=" ")
                past_cap(srv.pid, srv.port, count)
    if "stalled" in ONLY:
        with Server(root, tmp) as srv:
            stalled(srv.pid, srv.port)
    if "burst" in ONLY:
        with Server(root, tmp) as srv:
            burst(srv.pid, srv.port, args.burst)
        # Four senders over about a second, beside a plain download of 20
        # packets.
        with Server(root, tmp) as srv:
            burst(srv.pid, srv.port, args.burst, over=1.0, senders=4,
                  plain=b"GET /skerry/v2/CPLAIN0020.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    if "spread" in ONLY:
        # The UID of the descriptor run in 10 segments of about 240 KiB each.
        spread_root = os.path.join(tmp, "spread")
        layout = "".join("segment 2024-03-01/s%d.pcap\nrec CSPREAD001 165 s%d 1400\n"
                         "%sclose sorted\n" % (i, i, "rec CSMALL0001 4 small 200\n" if i == 0 else "")
                         for i in range(10))
        subprocess.run([FIXTURE, spread_root], input=layout.encode(), check=True)
        clients, nofile = (int(v) for v in args.spread.split(":"))
        for pace in (None, (16384, 0.05)):
            with Server(spread_root, tmp, nofile, warm="CSPREAD001") as srv:
                print("descriptor limit %d:" % nofile, end=" ")
                spread(srv.pid, srv.port, clients, srv.log, pace)
    if "head" in ONLY:
        with Server(root, tmp) as srv:
            refused_head(srv.port)
    if "crowd" in ONLY:
        with Server(root, tmp) as srv:
            crowd(srv.port, args.crowd)
    if "osstall" in ONLY:
        count, _, nofile = args.osstall.partition(":")
        os_stalled(tmp, int(count), int(nofile) if nofile else None)
    if "steady" in ONLY:
        clients, nofile = (int(v) for v in args.steady.split(":"))
        steady(tmp, root, clients, nofile)
    if "osslow" in ONLY:
        clients, nofile = (int(v) for v in args.osslow.split(":"))
        os_slow(tmp, clients, nofile)
    if "kept" in ONLY:
        with Server(root, tmp) as srv:
            kept_small(srv.port)
