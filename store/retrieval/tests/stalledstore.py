"""An object store that has stalled, for the stalled-store test and the
limits bench: a TCP listener that takes every connection and never answers,
and a root whose UIDs are in archives on an S3 store at its address."""
import json
import os
import socket
import subprocess
import sys
import threading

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

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def archived_root(skerrow, fixture, tmp, archived, local, expect=None):
    """A root of two segments, one of the `archived` UIDs and one of the
    `local` ones, both shipped by `skerrow upload` to a local bucket (the
    marker and the archives' indexes are then under the root); `expect`
    gets what each UID was sent. Returns the root."""
    root, bucket = os.path.join(tmp, "root"), os.path.join(tmp, "bucket")
    layout = ["segment %s/w0-arch.pcap" % DAY] + ["rec %s 3 %s 200" % (u, u) for u in archived]
    layout += ["close queue", "segment %s/w0-local.pcap" % DAY] + ["rec %s 4 %s 200" % (u, u) for u in local]
    layout += ["close queue"] + (["expect " + expect] if expect else [])
    subprocess.run([fixture, root], input=("\n".join(layout) + "\n").encode(), check=True, timeout=60)
    copies = [os.path.join(root, "indexes", "sensorA", DAY, n + ".pcap.zip.uids") for n in ("w0-arch", "w0-local")]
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
    """The archived UIDs' segment leaves local disk (once the day's database
    names its sorted index)."""
    for suffix in ("", ".index", ".index.optimized"):
        path = os.path.join(root, DAY, "w0-arch.pcap" + suffix)
        if os.path.exists(path):
            os.unlink(path)
