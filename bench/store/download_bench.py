#!/usr/bin/python3
"""Download throughput of one large UID over loopback HTTP (`curl -o
/dev/null` against `skerrow http`) beside `cat` of the same segment bytes.

usage: download_bench.py <skerrow> <store_retrieval_fixture> [MiB, default 1024]
Prints both rates and their ratio (goal: at least 0.5), and the rate of the
first download after the server's start."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

SKERROW, FIXTURE = sys.argv[1], sys.argv[2]
MIB = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
PKT = 1400  # payload bytes per packet
PER_REC = 100


def best(times, fn):
    return min(fn() for _ in range(times))


with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as tmp:
    root = os.path.join(tmp, "root")
    recs = (MIB << 20) // ((PKT + 70) * PER_REC) + 1
    layout = "segment 2024-03-01/big.pcap\n"
    layout += "".join("rec CBIGDOWNLOAD1 %d r%d %d\n" % (PER_REC, i, PKT) for i in range(recs))
    layout += "close sorted\n"
    subprocess.run([FIXTURE, root], input=layout.encode(), check=True)
    seg = os.path.join(root, "2024-03-01/big.pcap")
    size = os.path.getsize(seg)

    def cat():
        t = time.monotonic()
        subprocess.run(["cat", seg], stdout=subprocess.DEVNULL, check=True)
        return time.monotonic() - t

    cat_s = best(3, cat)

    # The same bytes through one loopback TCP connection with no HTTP and
    # no store code (socat, when installed): what the network path allows.
    def plain_tcp():
        import shutil
        import socket
        if not shutil.which("socat"):
            return None
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        sink = subprocess.Popen(["socat", "-u", "-b", "1048576", "TCP-LISTEN:%d,reuseaddr" % port,
                                 "OPEN:/dev/null"])
        time.sleep(0.3)
        t = time.monotonic()
        subprocess.run(["socat", "-u", "-b", "1048576", "OPEN:" + seg, "TCP:127.0.0.1:%d" % port],
                       check=True)
        sink.wait(timeout=60)
        return time.monotonic() - t

    tcp_s = min(filter(None, [plain_tcp() for _ in range(3)]), default=None)
    log = os.path.join(tmp, "server.log")
    with open(log, "w") as err:
        srv = subprocess.Popen([SKERROW, "http", "-root", root, "-http-bind", "127.0.0.1:0", "-debug"],
                               stderr=err, stdout=subprocess.DEVNULL)
        try:
            port = None
            for _ in range(600):
                text = open(log).read()
                m = re.search(r"port=(\d+)", text)
                if m and "Index done" in text:
                    port = int(m.group(1))
                    break
                time.sleep(0.05)
            url = "http://127.0.0.1:%d/skerry/v2/CBIGDOWNLOAD1.pcap" % port

            def curl():
                t = time.monotonic()
                out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", url],
                                     capture_output=True, text=True, check=True)
                assert int(out.stdout) == size, out.stdout
                return time.monotonic() - t

            # The first download of the UID also checks its records against
            # their segment; later ones take what that check found.
            first_s = curl()
            curl_s = best(3, curl)
        finally:
            srv.send_signal(signal.SIGKILL)
            srv.wait()
    mb = size / 1e6
    print("segment %.0f MB  cat %.0f MB/s  http download %.0f MB/s  ratio to cat %.2f"
          % (mb, mb / cat_s, mb / curl_s, cat_s / curl_s))
    print("first http download after the start %.0f MB/s  ratio to cat %.2f" % (mb / first_s, cat_s / first_s))
    if tcp_s:
        print("plain loopback TCP copy (socat) %.0f MB/s  ratio to it %.2f"
              % (mb / tcp_s, tcp_s / curl_s))
