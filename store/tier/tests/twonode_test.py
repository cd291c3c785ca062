#!/usr/bin/python3
"""Two sensors' worth of real processes over one object store.

Node A runs `skerrow allinone` with an upload bucket and the hybrid finder
and takes packets on its UNIX socket; node B, with a root of its own, runs
`skerrow sync -sync-full` and then `skerrow http -finder=os`. A UID fetched
from B equals A's answer; once A's janitor has removed the local segment,
A still serves the same bytes, that segment's now from the archives.

    twonode_test.py <skerrow> <local|local-autoshard|s3|azure> <node_modules dir>

With local-autoshard node A keeps its segments on two mount points.

The s3 kind talks to s3rver behind the proxy that checks every request's
signature; the azure kind to azurite's blob service. Both run on loopback
ports they pick themselves and are stopped by pid.

An idle uploader waits a minute between passes, so node A is restarted once
its segments are sorted: the new process ships them in its first pass.
"""
import base64
import datetime
import glob
import hashlib
import hmac
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
import storetest as st  # noqa: E402

SKERROW, KIND, NODE_MODULES = sys.argv[1], sys.argv[2], sys.argv[3]
HERE = os.path.dirname(os.path.abspath(__file__))
UID = "CTwoNode01xy"
SENSOR = "sensorA"

# Fixture credentials for the test servers only.
S3_KEY, S3_SECRET, S3_BUCKET = "S3RVER", "twonode-fixture-secret-9Vq2", "twonode-bucket"
AZ_ACCOUNT = "devstoreaccount1"
AZ_KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
AZ_CONTAINER = "twonode"


def log(msg):
    print(time.strftime("%H:%M:%S"), msg, flush=True)


def get(url, timeout=60):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()
    except OSError:
        return None, {}, b""


class NodeServer:
    """A test server script under node; it prints one JSON line once it
    listens and ends with its standard input."""

    def __init__(self, script, args, log_path):
        env = dict(os.environ, NODE_PATH=NODE_MODULES, NODE_OPTIONS="--openssl-legacy-provider")
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(["node", script, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env)
        deadline, line = time.time() + 60, b""
        while not line.endswith(b"\n"):
            left = deadline - time.time()
            if left <= 0 or self.proc.poll() is not None:
                self.stop()
                raise AssertionError("test server did not start: " + st.text(log_path))
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    continue
                line += chunk
        self.info = json.loads(line.decode())

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            # The azurite wrapper takes its child along on SIGTERM.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()


def azure_create_container(port):
    """Creates the container through the blob service, signed with the
    development account's shared key."""
    path = "/%s/%s" % (AZ_ACCOUNT, AZ_CONTAINER)
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%a, %d %b %Y %H:%M:%S GMT")
    headers = {"x-ms-date": date, "x-ms-version": "2021-08-06"}
    canon_headers = "".join("%s:%s\n" % (k, headers[k]) for k in sorted(headers))
    to_sign = "PUT\n" + "\n" * 11 + canon_headers + "/" + AZ_ACCOUNT + path + "\nrestype:container"
    sig = base64.b64encode(hmac.new(base64.b64decode(AZ_KEY), to_sign.encode(), hashlib.sha256).digest())
    headers["Authorization"] = "SharedKey %s:%s" % (AZ_ACCOUNT, sig.decode())
    req = urllib.request.Request("http://127.0.0.1:%d%s?restype=container" % (port, path),
                                 method="PUT", headers=headers)
    with urllib.request.urlopen(req, timeout=30) as r:
        assert r.status == 201, r.status


class Store:
    """The object store both nodes use: command-line flags, environment,
    and for the cloud kinds the test server behind them."""

    def __init__(self, kind, tmp):
        self.kind, self.server = kind, None
        self.env = dict(os.environ)
        # Nothing of the machine's own configuration reaches the clients.
        for k in list(self.env):
            if k.startswith(("AWS_", "AZURE_", "GOOGLE_")):
                del self.env[k]
        self.env["HOME"] = tmp
        if kind == "local":
            self.bucket = os.path.join(tmp, "bucket")
            self.flags = ["-os-impl=local", "-os-bucket=" + self.bucket]
        elif kind == "s3":
            data = os.path.join(tmp, "s3rver")
            os.makedirs(data)
            self.server = NodeServer(os.path.join(HERE, "..", "..", "objectstore", "s3", "tests", "s3_server.js"),
                                     [data, S3_KEY, S3_SECRET, S3_BUCKET], os.path.join(tmp, "s3.log"))
            self.port = self.server.info["proxy"]
            self.env.update(AWS_ACCESS_KEY_ID=S3_KEY, AWS_SECRET_ACCESS_KEY=S3_SECRET,
                            AWS_EC2_METADATA_DISABLED="true",
                            AWS_CONFIG_FILE=os.path.join(tmp, "no-aws-config"),
                            AWS_SHARED_CREDENTIALS_FILE=os.path.join(tmp, "no-aws-credentials"))
            self.flags = ["-os-impl=s3", "-os-bucket=" + S3_BUCKET, "-os-region=us-east-1",
                          "-os-endpoint=http://127.0.0.1:%d" % self.port]
        elif kind == "azure":
            data = os.path.join(tmp, "azurite")
            os.makedirs(data)
            self.server = NodeServer(os.path.join(HERE, "..", "..", "objectstore", "azure", "tests",
                                                  "azurite_server.js"), [data], os.path.join(tmp, "azurite.log"))
            self.port = self.server.info["port"]
            azure_create_container(self.port)
            self.env.update(AZURE_ACCOUNT_NAME=AZ_ACCOUNT, AZURE_ACCOUNT_KEY=AZ_KEY,
                            AZURE_BLOB_SERVICE_URL="http://127.0.0.1:%d/%s" % (self.port, AZ_ACCOUNT))
            self.flags = ["-os-impl=azure", "-os-bucket=" + AZ_CONTAINER]
        else:
            raise SystemExit("unknown store kind " + kind)
        self.flags.append("-os-path=" + SENSOR)

    def check(self):
        """What the store's own server saw: every S3 request correctly signed."""
        if self.kind == "s3":
            _, _, body = get("http://127.0.0.1:%d/__log" % self.port)
            entries = json.loads(body)
            assert entries, "no S3 requests"
            bad = [e for e in entries if not e["signatureOk"]]
            assert not bad, bad[:3]
            assert any(e["method"] == "GET" and e["query"].get("list-type") == "2" for e in entries), entries[:5]

    def stop(self):
        if self.server:
            self.server.stop()


class Skerrow:
    def __init__(self, args, log_path, env):
        self.log_path = log_path
        with open(log_path, "w") as errf:
            self.proc = subprocess.Popen([SKERROW, *args], stdout=subprocess.DEVNULL, stderr=errf, env=env)

    def http_port(self):
        def port():
            m = re.search(r"HTTP API Listening .*port=(\d+)", st.text(self.log_path))
            if m:
                return int(m.group(1))
            assert self.proc.poll() is None, "exited early:\n" + st.text(self.log_path)[-4000:]
            return None
        return st.wait_for(port, 60, "the HTTP API", self.log_path)

    def stop(self, expect_rc=None):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            raise AssertionError("did not stop on SIGTERM:\n" + st.text(self.log_path)[-4000:])
        if expect_rc is not None:
            assert self.proc.returncode == expect_rc, (self.proc.returncode, st.text(self.log_path)[-4000:])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def filler(count, start, mount):
    # Ten packets of 1400 bytes a record: the segments rotate every few
    # records. Byte 4 of a UID picks its writer, so with two mount points
    # "B" fillers go to the first and "A" fillers to the second.
    return [st.frame("Cfil%s%02dxyz" % ("BA"[mount], i % 20),
                     [(1700000100 + i, j, bytes([(start + i) % 251]) * 1400) for j in range(10)])
            for i in range(start, start + count)]


def fetch(port, uid):
    status, headers, body = get("http://127.0.0.1:%d/skerry/v2/%s.pcap" % (port, uid))
    return status, int(headers.get("Content-Length", "-1")), body


def sorted_segments(day_dir):
    return [s for s in sorted(glob.glob(os.path.join(day_dir, "*.pcap")))
            if os.path.exists(s + ".index.optimized")]


def main():
    with tempfile.TemporaryDirectory(prefix="twonode-") as tmp:
        store = Store(KIND.split("-")[0], tmp)
        procs = []
        try:
            run(tmp, store, procs, autoshard=KIND.endswith("-autoshard"))
        except BaseException:
            # What every process said, for a failure on a CI machine.
            for path in sorted(glob.glob(os.path.join(tmp, "*.log"))):
                lines = [l for l in st.text(path).splitlines() if not re.search(
                    r" DBG (Running janitor|Calculated pcap bytes|fast index done)", l)]
                print("--- %s (last 150 of %d lines)" % (os.path.basename(path), len(lines)))
                print("\n".join(lines[-150:]))
            raise
        finally:
            for p in procs:
                p.kill()
            store.stop()
    print("ok")


def run(tmp, store, procs, autoshard):
    root_a, root_b = os.path.join(tmp, "A"), os.path.join(tmp, "B")
    sock = os.path.join(tmp, "pkt.sock")
    mounts = [root_a]
    if autoshard:
        mounts = [os.path.join(root_a, d, "skerrow") for d in ("DATA-1", "DATA-2")]
        for m in mounts:
            os.makedirs(m)
    # -disk-megabytes=1 puts the janitor of the first mount point under
    # pressure only once the second burst of packets below has arrived.
    a_args = ["allinone", "-root=" + root_a, "-pkt-bind=" + sock, "-pkt-socket-mode=0600",
              "-http-bind=127.0.0.1:0", "-finder=hybrid", "-segment-bytes=131072",
              "-cleanup-interval=1s", "-disk-megabytes=1", "-debug", *store.flags]
    if autoshard:
        a_args.append("-autoshard")

    # UID (byte 4 even) spans several segments of the first mount point,
    # among other UIDs' runs; UID2 (byte 4 odd) lies on the last one.
    uid, uid2 = UID, "CTwoS2side"
    packets = [(1700000000, 11, b"\x01" * 300), (1700000001, 22, b"\x02" * 60),
               (1700000050, 33, b"\x03" * 1200)]
    packets2 = [(1700000002, 44, b"\x04" * 700)]
    want = {uid: st.HEADER + b"".join(st.pcap_record(p) for p in packets),
            uid2: st.HEADER + b"".join(st.pcap_record(p) for p in packets2)}

    log("node A, first run: ingest")
    a1 = Skerrow(a_args, os.path.join(tmp, "a1.log"), store.env)
    procs.append(a1)
    c = st.connect(sock, time.time() + 30)
    c.settimeout(120)
    c.sendall(st.frame(uid, packets[:2]))
    c.sendall(st.frame(uid2, packets2))
    second = filler(13, 0, 1)
    for i, f in enumerate(filler(40, 0, 0)):
        c.sendall(f)
        if i == 14:
            c.sendall(st.frame(uid, packets[2:]))
        if i < len(second):
            c.sendall(second[i])
    c.close()
    day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    days = [os.path.join(m, day) for m in mounts]

    def all_sorted():
        segs = [sorted_segments(d) for d in days]
        return segs if len(segs[0]) >= 3 and len(segs[-1]) >= 1 else None
    first_segs = st.wait_for(all_sorted, 60, "sorted segments", a1.log_path)
    a1.stop(expect_rc=1)

    log("node A, second run: upload and serve from local disk")
    a2 = Skerrow(a_args, os.path.join(tmp, "a2.log"), store.env)
    procs.append(a2)
    port_a = a2.http_port()
    # The local copies of the archives' indexes lie below the root, whatever
    # mount point held the segment.
    copies = [os.path.join(root_a, "indexes", SENSOR, day, os.path.basename(s) + ".zip.uids")
              for segs in first_segs for s in segs]
    st.wait_for(lambda: all(os.path.exists(p) for p in copies), 60, "the archives' index copies", a2.log_path)
    # The segments the first run sorted reach the day databases in the
    # second run's startup indexing pass. A request before that pass ends
    # sees only the segments added so far, and a day database the pass
    # creates only at the next refresh, 30 s later.
    st.wait_for(lambda: " Index done " in st.text(a2.log_path), 120, "node A's startup indexing pass", a2.log_path)
    for u in (uid, uid2):
        status, length, body = fetch(port_a, u)
        assert status == 200 and body == want[u] and length == len(body), (u, status, length, body[:64])
        assert "GetFile- Use fsfinder. UID=" + u in st.text(a2.log_path), st.text(a2.log_path)[-3000:]

    log("node B: sync, then serve from the archives")
    sync = subprocess.run([SKERROW, "sync", "-sync-full", "-root=" + root_b, *store.flags],
                          capture_output=True, text=True, timeout=120, env=store.env)
    assert sync.returncode == 0 and "done" in sync.stderr.splitlines()[-1], sync.stderr[-4000:]
    with open(os.path.join(root_b, "sensors", SENSOR + ".json")) as f:
        marker = json.load(f)
    assert marker["path"] == SENSOR and marker["implemenation"] == store.flags[0].split("=")[1], marker
    for p in copies:
        with open(p, "rb") as fa, open(p.replace(root_a, root_b, 1), "rb") as fb:
            assert fa.read() == fb.read(), p
    def temporaries(top):
        return [p for p in glob.glob(os.path.join(top, "**"), recursive=True) if p.endswith(".tmp")]
    # Sync has ended and left nothing half-written. Node A's janitor may
    # still be sorting the segments that the first run closed as it stopped,
    # through "<index>.optimized.tmp": a temporary file of A's is left over
    # only when it stays.
    leftovers = [p for p in temporaries(tmp) if not p.startswith(root_a + os.sep)]
    assert not leftovers, leftovers
    st.wait_for(lambda: not temporaries(root_a), 60, "node A's temporary files to be put in place", a2.log_path)
    b = Skerrow(["http", "-root=" + root_b, "-finder=os", "-http-bind=127.0.0.1:0", *store.flags],
                os.path.join(tmp, "b.log"), store.env)
    procs.append(b)
    port_b = b.http_port()
    for u in (uid, uid2):
        before = len(st.text(b.log_path))
        status, length, body = fetch(port_b, u)
        assert status == 200 and body == want[u] and length == len(body), (
            u, status, length, body[:64], st.text(b.log_path)[-3000:])
        members = set(re.findall(r"index: (\S+)\. matches: \d+", st.text(b.log_path)[before:]))
        assert len(members) == (2 if u == uid else 1), (u, members)
    assert fetch(port_b, "CNoSuchUid01")[0] == 404

    log("node A: the janitor removes the first segments; the archives serve the UID")
    old = time.time() - 3600
    for s in first_segs[0]:
        for p in (s, s + ".index", s + ".index.optimized"):
            os.utime(p, (old, old))
    c = st.connect(sock, time.time() + 30)
    c.settimeout(120)
    for f in filler(45, 100, 0):
        c.sendall(f)
    c.close()
    first = first_segs[0][0]
    st.wait_for(lambda: not os.path.exists(first) and not os.path.exists(first + ".index.optimized"), 60,
                "the janitor to remove " + first, a2.log_path)
    before = len(st.text(a2.log_path))
    status, length, body = fetch(port_a, uid)
    lines = st.text(a2.log_path)[before:]
    assert status == 200 and body == want[uid] and length == len(body), (status, length, body[:64], lines)
    # The segments the janitor took come from the archives, the others
    # still from local disk.
    assert re.search(r"GetFile- Use (fsfinder and )?osfinder\. UID=%s " % uid, lines), lines[-3000:]
    for p in copies:
        assert os.path.exists(p), "the janitor removed " + p
    if autoshard:
        # The other mount point was under no pressure: still served locally.
        before = len(st.text(a2.log_path))
        assert fetch(port_a, uid2)[2] == want[uid2]
        assert "GetFile- Use fsfinder. UID=" + uid2 in st.text(a2.log_path)[before:]

    b.stop()
    a2.stop(expect_rc=1)
    store.check()


if __name__ == "__main__":
    main()
