"""Runs the built skerrow as a process: usage, exit statuses, links, the
version, start-up refusals, and a real scrape of the metrics endpoint."""
import argparse
import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests"))
from storetest import free_port  # noqa: E402

ARGS = None
LOGLINE = r"^\d{1,2}:\d{2}[AP]M "

USAGE_ROWS = [
    ("allinone", "a", "Start receive, janitor, metrics, and http API in a single process"),
    ("cat", "c", "cat a pcap file, decoding it if necessary"),
    ("http", "h", "Start HTTP API"),
    ("janitor", "j", "Start janitor"),
    ("receive", "r", "Receive packets from zeek"),
    ("search", "s", "Search for a UID"),
    ("sync", "sync", "Sync indexes from objectstore"),
    ("upload", "up", "Upload data and indexes to objectstore"),
    ("metrics", "m", "Start metrics server"),
    ("tryout", "t", "Run in try-out mode"),
    ("version", "ver", "Print version information and exit"),
]


def run(argv, program=None, timeout=20):
    exe = program or ARGS.binary
    p = subprocess.run([exe] + argv, capture_output=True, text=True, timeout=timeout,
                       executable=exe)
    return p.returncode, p.stdout, p.stderr



def start_receive(root, sock, log):
    """Starts `receive` on root with its log in log; returns once the packet
    socket is there."""
    with open(log, "w") as errf:
        p = subprocess.Popen([ARGS.binary, "receive", "-root", root, "-pkt-bind", sock,
                              "-pkt-socket-mode=0600"], stderr=errf)
    deadline = time.time() + 20
    while not os.path.exists(sock) and time.time() < deadline:
        time.sleep(0.05)
    return p

def http_mask_name_and_stop(test, program, d, env=None):
    """Starts `program http` on a root in d with SIGUSR1 blocked, as its
    parent's mask; once it listens, gives the mask it blocks and the name it
    runs under (from /proc), and its exit status after SIGTERM."""
    log = os.path.join(d, "log")
    with open(log, "w") as errf:
        p = subprocess.Popen([program, "http", "-root=" + os.path.join(d, "root"), "-http-bind=127.0.0.1:0"],
                             stderr=errf, env=env,
                             preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1]))
    try:
        deadline = time.time() + 20
        def text():
            with open(log) as f:
                return f.read()
        while "HTTP API Listening" not in text():
            test.assertIsNone(p.poll(), text())
            test.assertLess(time.time(), deadline, "never listened")
            time.sleep(0.02)
        with open("/proc/%d/status" % p.pid) as f:
            status = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        p.send_signal(signal.SIGTERM)
        return int(status["SigBlk"], 16), status["Name"], p.wait(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


class Usage(unittest.TestCase):
    def test_no_argument_prints_eleven_rows(self):
        rc, out, err = run([])
        self.assertEqual(rc, 1)
        self.assertEqual(out, "")
        want = "Usage: %s [subcommand] [args?]\nsub commands:\n" % ARGS.binary
        want += "".join(" - %s (alias: %s) - %s\n" % r for r in USAGE_ROWS)
        self.assertEqual(err, want)

    def test_option_before_subcommand_matches_nothing(self):
        rc, _, err = run(["-debug", "receive"])
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith('unknown subcommand "-debug" (options come after the subcommand)\n'
                                       "Usage: "), err)


class QuietResults(unittest.TestCase):
    """Command lines that do nothing useful: each says on standard error
    what happened, with the status the run modes give it, and writes nothing
    into the working directory."""

    def test_command_lines(self):
        usage = re.escape("Usage: %s [subcommand] [args?]\nsub commands:\n" % ARGS.binary)
        give_bucket = re.escape(": give -os-bucket (for -os-impl local the directory)")
        cases = [
            ("unknown subcommand", ["bogus"], 1,
             r'\Aunknown subcommand "bogus"\n' + usage),
            ("upload without a bucket", ["upload", "-os-impl", "local", "-root", "{root}"], 1,
             "(?m)" + LOGLINE + 'FTL exiting main error="sync: objectstore: no bucket to upload to' +
             give_bucket + '"\n\\Z'),
            ("sync without a bucket", ["sync", "-os-impl", "local", "-root", "{root}", "-sync-full"], 1,
             "(?m)" + LOGLINE + 'FTL exiting main error="objectstore: no bucket to sync from' +
             give_bucket + '"\n\\Z'),
            ("sync from a missing bucket directory",
             ["sync", "-os-impl", "local", "-os-bucket", "{tmp}/missing", "-root", "{root}", "-sync-full"], 0,
             r"(?m)^[0-9/]+ [0-9:]+ No sensors to sync: the bucket directory {tmp}/missing does not exist\n"
             r"[0-9/]+ [0-9:]+ done\n\Z"),
            ("sync from an empty bucket",
             ["sync", "-os-impl", "local", "-os-bucket", "{tmp}/bucket", "-root", "{root}", "-sync-full"], 0,
             r"(?m)^[0-9/]+ [0-9:]+ No sensors to sync: no marker under sensors/ in file://{tmp}/bucket/\n"
             r"[0-9/]+ [0-9:]+ done\n\Z"),
        ]
        for name, argv, want_rc, err_re in cases:
            with self.subTest(name):
                tmp = tempfile.mkdtemp(prefix="skerrow-quiet-")
                try:
                    os.mkdir(os.path.join(tmp, "bucket"))
                    cwd = os.path.join(tmp, "cwd")
                    os.mkdir(cwd)
                    fill = {"tmp": tmp, "root": os.path.join(tmp, "root")}
                    p = subprocess.run([ARGS.binary] + [a.format(**fill) for a in argv], cwd=cwd,
                                       capture_output=True, text=True, timeout=20)
                    self.assertEqual(p.returncode, want_rc, p.stderr)
                    self.assertRegex(p.stderr, err_re.replace("{tmp}", re.escape(tmp)))
                    self.assertEqual(os.listdir(cwd), [])
                    self.assertEqual(os.listdir(os.path.join(tmp, "bucket")), [])
                finally:
                    shutil.rmtree(tmp)


class Version(unittest.TestCase):
    def test_version_on_stderr(self):
        rc, out, err = run(["version"])
        self.assertEqual((rc, out, err), (0, "", "version: %s\n" % ARGS.version))

    def test_link_named_ver(self):
        d = tempfile.mkdtemp(prefix="skerrow-link-")
        try:
            link = os.path.join(d, "ver")
            os.symlink(ARGS.binary, link)
            # The first argument is a remaining argument, never a subcommand.
            rc, _, err = run(["receive"], program=link)
            self.assertEqual((rc, err), (0, "version: %s\n" % ARGS.version))
            rc, _, err = run(["-debug"], program=link)
            self.assertEqual(rc, 0)
            self.assertRegex(err, LOGLINE + r"DBG Using mountpoints: \[data/\]\n")
        finally:
            shutil.rmtree(d)


class Failures(unittest.TestCase):
    def assertFatal(self, argv, line_re):
        rc, out, err = run(argv)
        self.assertEqual(rc, 1, err)
        lines = err.splitlines()
        self.assertTrue(lines, err)
        self.assertRegex(lines[-1], LOGLINE + "FTL " + line_re + "$")
        return err

    def test_unknown_option(self):
        err = self.assertFatal(["receive", "-bogus"],
                               re.escape('error="unknown option -bogus"'))
        self.assertTrue(err.startswith("unknown option -bogus\nUsage of skerrow:\n"), err)
        self.assertIn("  -pkt-bind string\n    \tbind to this unix socket (default \"/run/skerry-ulk\")\n", err)

    def test_bad_value(self):
        self.assertFatal(["version", "-segment-bytes=1GB"],
                         re.escape('error="option -segment-bytes: \\"1GB\\" is not an integer"'))

    def test_help(self):
        err = self.assertFatal(["version", "-h"], re.escape('error="help requested"'))
        self.assertTrue(err.startswith("Usage of skerrow:\n"), err)

    def test_short_sla_refused_for_every_command(self):
        self.assertFatal(["version", "-retrieval-sla=0", "-segment-age=10s"],
                         "Flush interval must be less than retrieval sla")
        rc, _, _ = run(["version", "-retrieval-sla=30s"])
        self.assertEqual(rc, 0)

    def test_num_writers_below_one(self):
        self.assertFatal(["receive", "-num-writers=0"],
                         re.escape("Number of writers per mountpoint (num-writers) must be at least 1, got 0"))

    def test_autoshard_without_data_dirs(self):
        d = tempfile.mkdtemp(prefix="skerrow-shard-")
        try:
            self.assertFatal(["version", "-autoshard", "-root=" + d],
                             re.escape("Failed to discover any mountpoints."))
            self.assertFatal(["version", "-autoshard", "-root=" + d + "/missing"],
                             re.escape("Failed to discover data dirs error=\"open %s/missing: No such file or directory\"" % d))
        finally:
            shutil.rmtree(d)

    def test_socket_group_no_id_can_hold(self):
        # Refused at start, naming the value, before anything is made.
        big = "99999999999999999999"
        for mode in ("receive", "allinone", "tryout"):
            with self.subTest(mode):
                d = tempfile.mkdtemp(prefix="skerrow-group-")
                try:
                    root = os.path.join(d, "root")
                    self.assertFatal([mode, "-root=" + root, "-pkt-bind=" + d + "/pkt.sock", "-http-bind=",
                                      "-pkt-socket-group", big],
                                     re.escape('exiting main error="failed to set socket group: pkt-socket-group '
                                               '\\"%s\\": no such group, and above 4294967294, the largest '
                                               'group id"' % big))
                    self.assertEqual(os.listdir(d), [])
                finally:
                    shutil.rmtree(d)

    def test_allinone_without_a_usable_socket(self):
        d = tempfile.mkdtemp(prefix="skerrow-aio-")
        try:
            # The receiver fails, every other task stops, the run ends.
            err = self.assertFatal(["allinone", "-root=" + d, "-pkt-bind=" + d + "/missing/sock",
                                    "-http-bind="],
                                   'exiting main error="StartPacketReceiver: .*"')
            self.assertIn("allinone exiting", err)
        finally:
            shutil.rmtree(d)


class LogText(unittest.TestCase):
    """A record's UID is whatever bytes the capture process sent; the log
    line that names it stays text (grep reads store.log as text)."""

    def test_uid_that_is_no_utf8_is_escaped(self):
        d = tempfile.mkdtemp(prefix="skerrow-log-")
        log = os.path.join(d, "store.log")
        sock = os.path.join(d, "pkt.sock")
        try:
            p = start_receive(d, sock, log)
            try:
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                c.connect(sock)
                pkt = struct.pack("<QQII", 1700000000, 0, 4, 4) + b"data"
                # Shorter than 6 bytes: refused, and logged with the UID.
                c.sendall(struct.pack("<4sIII32s", b"rull", 48 + len(pkt), 0, 1, b"\xff\xfe\x01\xc3") + pkt)
                c.close()
                deadline = time.time() + 20
                while time.time() < deadline:
                    with open(log, "rb") as f:
                        if b"Invalid UID" in f.read():
                            break
                    time.sleep(0.05)
            finally:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=30)
            with open(log, "rb") as f:
                data = f.read()
            data.decode("utf-8")  # strict: every byte is text
            self.assertIn(b'Invalid UID component=receiver dropped=1 uid="\\xff\\xfe\\x01\\xc3"\n', data)
            g = subprocess.run(["grep", "Invalid UID", log], capture_output=True, timeout=10)
            self.assertEqual(g.returncode, 0)
            self.assertNotIn(b"inary file", g.stdout + g.stderr)
            self.assertIn(b'uid="\\xff\\xfe\\x01\\xc3"', g.stdout)
        finally:
            shutil.rmtree(d)


class DropLines(unittest.TestCase):
    """A sender of nothing but bad records costs the log a line a second per
    kind, each with the count of its kind so far, and the last line of each
    kind gives the whole count once the burst is over."""

    def test_every_kind_bounded_with_counts(self):
        d = tempfile.mkdtemp(prefix="skerrow-drops-")
        log = os.path.join(d, "store.log")
        sock = os.path.join(d, "pkt.sock")
        invalid, malformed = 20000, 3000
        pkt = struct.pack("<QQII", 1700000000, 0, 4, 4) + b"data"
        short = struct.pack("<QQII", 1700000000, 0, 1000, 1000) + b"only ten b"  # claims 1000 bytes
        burst = b"".join(struct.pack("<4sIII32s", b"rull", 48 + len(pkt), 0, 1, b"C%04d" % (i % 10000)) + pkt
                         for i in range(invalid))
        burst += b"".join(struct.pack("<4sIII32s", b"rull", 48 + len(short), 0, 1, b"CMalformed%04d" % i) + short
                          for i in range(malformed))
        try:
            p = start_receive(d, sock, log)
            try:
                start = time.time()
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                c.connect(sock)
                c.sendall(burst)
                c.close()
                want = [re.compile(r"ERR Invalid UID component=receiver dropped=%d\b" % invalid),
                        re.compile(r"ERR Dropped malformed record component=receiver dropped=%d\n" % malformed)]
                deadline = time.time() + 60
                while time.time() < deadline:
                    with open(log) as f:
                        text = f.read()
                    if all(w.search(text) for w in want):
                        break
                    time.sleep(0.05)
                elapsed = time.time() - start
            finally:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=30)
            with open(log) as f:
                text = f.read()
            for w in want:
                self.assertRegex(text, w)
            # At most one line a second per kind, and one more with the total.
            for kind, total in (("Invalid UID", invalid), ("Dropped malformed record", malformed)):
                lines = [l for l in text.splitlines() if " ERR %s " % kind in l]
                self.assertLessEqual(len(lines), int(elapsed) + 2, (kind, elapsed, lines))
                counts = [int(re.search(r"dropped=(\d+)", l).group(1)) for l in lines]
                self.assertEqual(counts, sorted(counts), lines)
                self.assertEqual(counts[-1], total, lines)
            # The first line of a kind names its record.
            self.assertRegex(text, r"ERR Invalid UID component=receiver dropped=1 uid=C0000\n")
            self.assertRegex(text, r'ERR Dropped malformed record error="Error writing packets: [^"]*" '
                                   r'component=receiver dropped=1 instance=0 uid=CMalformed0000\n')
        finally:
            shutil.rmtree(d)


class EarlyStop(unittest.TestCase):
    """A stop signal while the program starts, before any of its tasks runs:
    it stops as it stops at any other time."""

    WRITE = {"x86_64": 1, "aarch64": 64}

    def held_in_write(self, pid):
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
        return len(fields) > 1 and fields[0] == str(self.WRITE[os.uname().machine]) and int(fields[1], 16) == 2

    def test_sigterm_while_starting(self):
        """Held in its first log line (its standard error a pipe that is
        full), signalled there, then let go."""
        if os.uname().machine not in self.WRITE:
            self.skipTest("no system call number for write on " + os.uname().machine)
        cases = [("receive", 0, "StartPacketReceiver return"),
                 ("allinone", 1, 'exiting main error="Signal received, exiting"')]
        for mode, want_rc, want in cases:
            with self.subTest(mode):
                d = tempfile.mkdtemp(prefix="skerrow-early-")
                r, w = os.pipe()
                try:
                    fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ: one page
                    os.set_blocking(w, False)
                    try:
                        while True:
                            os.write(w, b"." * 4096)
                    except BlockingIOError:
                        pass
                    os.set_blocking(w, True)
                    p = subprocess.Popen([ARGS.binary, mode, "-debug", "-root=" + os.path.join(d, "root"),
                                          "-pkt-bind=" + os.path.join(d, "pkt.sock"), "-pkt-socket-mode=0600",
                                          "-http-bind="], stderr=w)
                    os.close(w)
                    w = -1
                    out = []
                    try:
                        deadline = time.time() + 30
                        while not self.held_in_write(p.pid):
                            self.assertIsNone(p.poll())
                            self.assertLess(time.time(), deadline, "never held in its first log line")
                            time.sleep(0.01)
                        p.send_signal(signal.SIGTERM)
                        reader = threading.Thread(target=lambda: out.extend(iter(lambda: os.read(r, 65536), b"")))
                        reader.start()
                        p.wait(timeout=30)
                        reader.join(timeout=30)
                    finally:
                        if p.poll() is None:
                            p.kill()
                            p.wait()
                    text = b"".join(out).decode(errors="replace")
                    self.assertEqual(p.returncode, want_rc, text[-2000:])
                    self.assertIn(want, text)
                finally:
                    os.close(r)
                    if w >= 0:
                        os.close(w)
                    shutil.rmtree(d)


    # The run modes that take SIGINT and SIGTERM as their stop, their exit
    # status on a stop and a line of their log at its end.
    STOPS = [("receive", 0, "StartPacketReceiver return"),
             ("allinone", 1, 'exiting main error="Signal received, exiting"'),
             ("tryout", 1, 'exiting main error="signal received, exiting"')]

    @staticmethod
    def loader_mapped(pid):
        with open("/proc/%d/maps" % pid) as f:
            return "/ld-linux" in f.read()

    def test_sigterm_from_the_first_instruction(self):
        """SIGTERM from the moment the program's dynamic loader is mapped (the
        loader has loaded no library yet) and a few milliseconds after. A
        signal that comes while the kernel still carries out the exec ends
        the process before any instruction of it runs, so the test waits for
        the loader rather than signalling right after the fork."""
        for mode, want_rc, want in self.STOPS:
            for delay in (0, 0.0005, 0.002, 0.005):
                for attempt in range(3):
                    with self.subTest(mode=mode, delay_ms=delay * 1000, attempt=attempt):
                        d = tempfile.mkdtemp(prefix="skerrow-first-")
                        try:
                            log = os.path.join(d, "log")
                            with open(log, "w") as errf:
                                p = subprocess.Popen([ARGS.binary, mode, "-root=" + os.path.join(d, "root"),
                                                      "-pkt-bind=" + os.path.join(d, "pkt.sock"),
                                                      "-pkt-socket-mode=0600", "-http-bind="], stderr=errf)
                            try:
                                deadline = time.time() + 10
                                while not self.loader_mapped(p.pid):
                                    self.assertIsNone(p.poll())
                                    self.assertLess(time.time(), deadline, "its loader was never mapped")
                                    os.sched_yield()
                                if delay:
                                    time.sleep(delay)
                                p.send_signal(signal.SIGTERM)
                                p.wait(timeout=30)
                            finally:
                                if p.poll() is None:
                                    p.kill()
                                    p.wait()
                            with open(log) as f:
                                text = f.read()
                            self.assertEqual(p.returncode, want_rc, text[-2000:])
                            self.assertIn(want, text)
                        finally:
                            shutil.rmtree(d)

    def test_other_commands_get_the_first_mask_and_name(self):
        """A subcommand that does not watch the stop signals runs with the
        mask the process was started with, and under the name it was started
        by (a link's name): SIGTERM ends it by its default action."""
        d = tempfile.mkdtemp(prefix="skerrow-mask-")
        try:
            link = os.path.join(d, "webby")
            os.symlink(ARGS.binary, link)
            mask, name, status = http_mask_name_and_stop(self, link, d)
            self.assertEqual(mask, 1 << (signal.SIGUSR1 - 1))
            self.assertEqual(name, "webby")
            self.assertEqual(status, -signal.SIGTERM)
        finally:
            shutil.rmtree(d)


class Launcher(unittest.TestCase):
    def test_names_a_program_it_cannot_start(self):
        """The command runs ../libexec/skerrow from its own directory; when
        that cannot be run, it says which file and why, and exits 127."""
        d = os.path.realpath(tempfile.mkdtemp(prefix="skerrow-launch-"))
        try:
            os.mkdir(os.path.join(d, "bin"))
            command = os.path.join(d, "bin", "skerrow")
            shutil.copy(ARGS.binary, command)
            program = os.path.join(d, "libexec", "skerrow")
            for case, make, reason in [
                    ("missing", None, "No such file or directory"),
                    ("not executable", 0o644, "Permission denied"),
                    ("no program", 0o755, "Exec format error")]:
                with self.subTest(case):
                    if make is not None:
                        os.makedirs(os.path.dirname(program), exist_ok=True)
                        with open(program, "wb") as f:
                            f.write(b"\x00" * 64)
                        os.chmod(program, make)
                    rc, out, err = run(["version"], program=command)
                    self.assertEqual((rc, out, err), (127, "", "skerrow: cannot start %s: %s\n" % (program, reason)))
        finally:
            shutil.rmtree(d)

    def test_program_ignores_a_launch_variable_no_launcher_set(self):
        """libexec/skerrow started directly with a SKERROW_LAUNCH of its own
        making (the launcher's older form, or one naming another process)
        keeps the mask and the name it was started with: SIGTERM ends it as
        it ends a normal start."""
        program = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(ARGS.binary))), "libexec", "skerrow")
        other = os.getppid() if os.getppid() > 1 else 2
        for forged in ["ffffffffffffffff:x", "%d:ffffffffffffffff:x" % other, "0:0000000000000000:x", "garbage"]:
            with self.subTest(forged):
                d = tempfile.mkdtemp(prefix="skerrow-forged-")
                try:
                    mask, name, status = http_mask_name_and_stop(self, program, d,
                                                                 env=dict(os.environ, SKERROW_LAUNCH=forged))
                    self.assertEqual(mask, 1 << (signal.SIGUSR1 - 1))
                    self.assertEqual(name, "skerrow")
                    self.assertEqual(status, -signal.SIGTERM)
                finally:
                    shutil.rmtree(d)


class Tryout(unittest.TestCase):
    def test_makes_no_file_on_an_existing_root(self):
        d = tempfile.mkdtemp(prefix="skerrow-tryout-")
        try:
            root, sock = os.path.join(d, "root"), os.path.join(d, "pkt.sock")
            os.mkdir(root)
            with open(os.path.join(d, "tryout.log"), "w") as errf:
                p = subprocess.Popen([ARGS.binary, "tryout", "-root=" + root, "-pkt-bind=" + sock,
                                      "-pkt-socket-mode=0600"], stderr=errf)
            try:
                deadline = time.time() + 20
                while not os.path.exists(sock) and time.time() < deadline and p.poll() is None:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(sock))
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                c.connect(sock)
                pkt = struct.pack("<QQII", 1700000000, 0, 4, 4) + b"data"
                c.sendall(struct.pack("<4sIII32s", b"rull", 48 + len(pkt), 0, 1, b"CTryRoot01") + pkt)
                c.close()
            finally:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=30)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(os.listdir(root), [])
        finally:
            shutil.rmtree(d)


class Metrics(unittest.TestCase):
    def test_disabled_says_so_and_exits_zero(self):
        rc, out, err = run(["metrics"])
        self.assertEqual((rc, out), (0, ""))
        self.assertRegex(err, LOGLINE + "INF Metrics disabled: give -prometheus-enable to serve them "
                         "on -prometheus-bind\n\\Z")

    def test_scrape_with_real_parsers(self):
        for attempt in range(3):
            port = free_port()
            bind = "127.0.0.1:%d" % port
            p = subprocess.Popen([ARGS.binary, "metrics", "-prometheus-enable",
                                  "-prometheus-bind=" + bind],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                body = None
                deadline = time.time() + 10
                while time.time() < deadline and p.poll() is None:
                    try:
                        with urllib.request.urlopen("http://%s/metrics" % bind, timeout=5) as r:
                            self.assertEqual(r.status, 200)
                            body = r.read().decode()
                            break
                    except (urllib.error.URLError, ConnectionError):
                        time.sleep(0.05)
                if body is None and p.poll() is not None:
                    continue  # the port was taken in between; try another
                self.assertIsNotNone(body, "no scrape")
                self.assertIn('skerrow_semantic_version{semantic_version="%s"} 1' % ARGS.version, body)
                with tempfile.NamedTemporaryFile("w", suffix=".prom", delete=False) as f:
                    f.write(body)
                try:
                    subprocess.run(["sh", ARGS.check_scrape, f.name], check=True, timeout=30)
                finally:
                    os.unlink(f.name)
                for other in ("/metrics/", "/other"):
                    with self.assertRaises(urllib.error.HTTPError) as e:
                        urllib.request.urlopen("http://%s%s" % (bind, other), timeout=5)
                    self.assertEqual(e.exception.code, 404)
            finally:
                if p.poll() is None:
                    os.kill(p.pid, signal.SIGTERM)
                _, err = p.communicate(timeout=10)
            self.assertRegex(err, LOGLINE + "INF metrics API Listening bind=" + re.escape(bind) + "\n")
            return
        self.fail("could not start the metrics server on a free port")

    def test_port_in_use(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        bind = "127.0.0.1:%d" % s.getsockname()[1]
        try:
            rc, _, err = run(["metrics", "-prometheus-enable", "-prometheus-bind=" + bind])
        finally:
            s.close()
        self.assertEqual(rc, 1)
        self.assertIn("INF Error received in metricsCollectors metric pipeline.", err)
        self.assertIn('FTL exiting main error="metrics error: metrics server error: cannot listen on %s: '
                      'Address already in use"' % bind, err)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--version", default="")
    ap.add_argument("--check-scrape", required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.binary = os.path.abspath(ARGS.binary)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
