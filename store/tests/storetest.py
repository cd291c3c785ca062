"""What the store's Python tests share: the PCAP file header the store
writes, socket records and PCAP records made of packets given as
(seconds, microseconds, bytes), the records of PCAP bytes, a free local port and the packet socket to
reach a store by, an HTTP GET, a log's text and the polls on it, the stop
of a store by SIGTERM, an upload of a root's archives, and a scenario run
in a fresh directory.

The tests below store/ import it after putting this folder on sys.path,
found from their own file's place, so it is found wherever the build runs."""
import ctypes
import fcntl
import os
import random
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

# The 24-byte file header of every segment and UID stream: microsecond time
# stamps, little-endian, version 2.4, snapshot length 65536, Ethernet.
HEADER = bytes.fromhex("d4c3b2a1020004000000000000000000" "0000010001000000")


def frame(uid, pkts):
    """One socket record of the packets, tagged with `uid`."""
    payload = b"".join(struct.pack("<QQII", s, u, len(d), len(d)) + d for s, u, d in pkts)
    return struct.pack("<4sIII32s", b"rull", 48 + len(payload), 0, len(pkts), uid.encode()) + payload


def pcap_record(p):
    """The PCAP record the store writes for the packet."""
    s, u, d = p
    return struct.pack("<IIII", s, u, len(d), len(d)) + d


def records(data):
    """The PCAP records of `data`, the bytes after a file header; fails on
    bytes left after the last whole record."""
    out, pos = [], 0
    while pos + 16 <= len(data):
        n = struct.unpack_from("<I", data, pos + 8)[0]
        out.append(data[pos:pos + 16 + n])
        pos += 16 + n
    assert pos == len(data), "trailing bytes"
    return out


def _first_handed_out_port():
    """The lowest port the kernel hands out itself, to a bind to port 0 and
    to the local end of an outgoing connection."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _kernel_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The ports free_port gave, to any test on this machine, with when: none is
# given again for two minutes, time enough for the store it went to to bind
# it. One line "PORT TIME" each; older lines are dropped as the file is read.
_GIVEN = os.path.join(tempfile.gettempdir(), "skerrow-test-ports")
_GIVEN_FOR = 120.0


def free_port():
    """A port on 127.0.0.1 that nothing holds, for a store the test starts.
    It is drawn below the ports the kernel hands out itself (one of those could
    go to another test's client connection or server before the store binds
    it), and not among those given to a test in the last two minutes, so two
    calls, of one test or of two, never get the same port."""
    lo = _first_handed_out_port()
    if lo <= 12000:
        return _kernel_port()
    draw = random.SystemRandom()
    try:
        f = open(_GIVEN, "a+")
    except OSError:
        f = None
    try:
        given = {}
        if f is not None:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.seek(0)
            now = time.time()
            for line in f.read().splitlines():
                try:
                    port, at = line.split()
                    if now - float(at) < _GIVEN_FOR:
                        given[int(port)] = float(at)
                except ValueError:
                    continue
        for _ in range(200):
            port = draw.randrange(10000, lo)
            if port in given or not _bindable(port):
                continue
            if f is not None:
                given[port] = time.time()
                f.seek(0)
                f.truncate()
                f.write("".join("%d %.3f\n" % g for g in given.items()))
                f.flush()
            return port
    finally:
        if f is not None:
            f.close()
    return _kernel_port()


def connect(path, deadline):
    """A connection to the packet socket at `path`, tried again while the
    store starts, until `deadline` (time.time())."""
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def get(url, timeout=5):
    """(status, body); (None, b"") when nothing answered."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:
        return None, b""


def text(path):
    with open(path, errors="replace") as f:
        return f.read()


def wait_for(fn, seconds, what, log_path=None):
    """fn()'s first true value, asked until `seconds` have passed; then an
    AssertionError naming `what`, with the end of the log when given."""
    deadline = time.time() + seconds
    while True:
        v = fn()
        if v:
            return v
        if time.time() > deadline:
            tail = ("\n--- " + log_path + ":\n" + text(log_path)[-4000:]) if log_path else ""
            raise AssertionError("timed out waiting for " + what + tail)
        time.sleep(0.05)


def stop(proc, log):
    """Stops the store with SIGTERM, a second one during its shutdown too;
    its status and its log."""
    proc.send_signal(signal.SIGTERM)
    time.sleep(0.2)
    # A second signal during the shutdown must not kill it.
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise
    with open(log) as f:
        err = f.read()
    return proc.returncode, err


def die_with_parent():
    """For Popen's preexec_fn: the child is killed when the test ends,
    however it ends (a test killed at its time limit leaves no store
    behind)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def index_once(skerrow, root, log):
    """Builds the day databases of `root` as a store that ran before did
    (the full indexing pass of `skerrow http`), then kills it."""
    with open(log, "w") as errf:
        indexer = subprocess.Popen([skerrow, "http", "-root=" + root, "-http-bind=127.0.0.1:0", "-debug"],
                                   stderr=errf, preexec_fn=die_with_parent)
    try:
        wait_for(lambda: "Index done" in text(log), 60, "the indexing pass", log)
    finally:
        indexer.kill()
        indexer.wait(timeout=30)


def upload(skerrow, root, flags, copies, log):
    """Runs `skerrow upload` over `root` with the object-store `flags` until
    the local copies of the archives' indexes at `copies` are all there (or
    it ended), then stops it; fails, with its log `log`, when one is not."""
    with open(log, "w") as f:
        up = subprocess.Popen([skerrow, "upload", "-root=" + root, *flags], stdout=f, stderr=f)
    try:
        wait_for(lambda: all(os.path.exists(p) for p in copies) or up.poll() is not None, 60, "the uploads", log)
    finally:
        up.kill()
        up.wait(timeout=10)
    assert all(os.path.exists(p) for p in copies), "no upload:\n" + text(log)[-3000:]


def run_scenario(scenarios, name):
    """Runs scenarios[name] in a fresh directory; on a failure prints the
    last lines of every log file below it."""
    with tempfile.TemporaryDirectory() as tmp:
        try:
            scenarios[name](tmp)
        except BaseException:
            for d, _, names in sorted(os.walk(tmp)):
                for n in sorted(names):
                    if n.endswith(".log"):
                        with open(os.path.join(d, n), errors="replace") as f:
                            print("---- %s (last lines)\n%s" % (n, "".join(f.readlines()[-40:])))
            raise
    print("ok")
