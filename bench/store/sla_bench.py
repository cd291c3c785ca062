#!/usr/bin/python3
"""End-to-end retrieval time: `skerrow allinone` with default settings (only
the addresses are local and free), one record for a fresh UID, then the
time until GET /skerry/v2/<uid>.pcap answers 200 with its packets, beside
the configured retrieval SLA (1 minute by default).

    sla_bench.py build/bin/skerrow [ROUNDS]
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    skerrow, rounds = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1
    sla = 60.0
    with tempfile.TemporaryDirectory() as tmp:
        root, sock, http = os.path.join(tmp, "data"), os.path.join(tmp, "s"), free_port()
        proc = subprocess.Popen([skerrow, "allinone", "-root=" + root, "-pkt-bind=" + sock,
                                 "-http-bind=127.0.0.1:%d" % http, "-pkt-socket-mode=0600"],
                                stderr=subprocess.DEVNULL)
        try:
            times = []
            for r in range(rounds):
                uid = "CSlaBench%02d" % r
                data = b"s" * 200
                rec = struct.pack("<QQII", int(time.time()), 0, len(data), len(data)) + data
                frame = struct.pack("<4sIII32s", b"rull", 48 + len(rec), 0, 1, uid.encode()) + rec
                deadline = time.time() + 10
                while True:
                    try:
                        c = socket.socket(socket.AF_UNIX)
                        c.connect(sock)
                        break
                    except OSError:
                        if time.time() > deadline:
                            raise
                        time.sleep(0.05)
                t0 = time.time()
                c.sendall(frame)
                c.close()
                while True:
                    try:
                        with urllib.request.urlopen("http://127.0.0.1:%d/skerry/v2/%s.pcap" % (http, uid),
                                                    timeout=5) as resp:
                            if resp.status == 200 and len(resp.read()) == 24 + 16 + 200:
                                break
                    except (urllib.error.HTTPError, OSError):
                        pass
                    if time.time() - t0 > 3 * sla:
                        break
                    time.sleep(0.1)
                times.append(time.time() - t0)
                print("round %d: downloadable after %.1f s (SLA %.0f s)" % (r + 1, times[-1], sla))
            print("worst %.1f s, %s the retrieval SLA of %.0f s" %
                  (max(times), "within" if max(times) <= sla else "ABOVE", sla))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)


if __name__ == "__main__":
    main()
