#!/usr/bin/python3
"""Latency of a one-day lookup (a UID that one healthy day holds), of the
search page `/ui/` (bare, and with that UID) and of the metrics from
`skerrow allinone` whose root holds 19 healthy day
directories and 6 on FUSE mounts whose file system process is stopped (a
stalled disk): while all are well, then once the finder's refresh is due
with the 6 days frozen. A request that gets no answer within the client's
timeout counts as that timeout.

usage: stalled_disk_bench.py <skerrow> <store_retrieval_fixture> [requests, default 5] [timeout s, default 5]
Prints the median and the largest latency of each; needs FUSE (see
store/tests/stallfs.py)."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../store/tests"))
import stallfs  # noqa: E402
import storetest as st  # noqa: E402

SKERROW, FIXTURE = sys.argv[1], sys.argv[2]
N = int(sys.argv[3]) if len(sys.argv) > 3 else 5
TIMEOUT = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
HEALTHY = ["2024-03-%02d" % d for d in range(1, 20)]
FROZEN = ["2099-01-%02d" % d for d in range(1, 7)]
REFRESH = 30  # seconds between the finder's refreshes


def uid_of(day):
    return "CBEN" + day.replace("-", "")


def timed(url):
    t = time.monotonic()
    status, _ = st.get(url, timeout=TIMEOUT)
    took = time.monotonic() - t
    return took if status == 200 else float("inf") if status is None else -took


def report(what, times):
    answered = [t for t in times if t != float("inf")]
    line = "%-34s" % what
    if answered:
        line += " median %8.1f ms, largest %8.1f ms" % (statistics.median(answered) * 1000,
                                                         max(abs(t) for t in answered) * 1000)
    if len(answered) < len(times):
        line += "  (%d of %d not answered within %.0f s)" % (len(times) - len(answered), len(times), TIMEOUT)
    if any(t < 0 for t in answered):
        line += "  (some not 200)"
    print(line, flush=True)


def main():
    why = stallfs.why_not()
    if why:
        sys.exit("cannot mount a FUSE file system: " + why)
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        with stallfs.stall_days(tmp, root, FROZEN) as mounts:
            run(tmp, root, mounts)


def run(tmp, root, mounts):
    lines = []
    for day in HEALTHY + FROZEN:
        lines += ["segment %s/w0-a.pcap" % day, "rec %s 3 %s" % (uid_of(day), day), "close sorted"]
    subprocess.run([FIXTURE, root], input="\n".join(lines).encode(), check=True, timeout=60)
    st.index_once(SKERROW, root, os.path.join(tmp, "index.log"))

    port, metrics = st.free_port(), st.free_port()
    log = os.path.join(tmp, "allinone.log")
    with open(log, "w") as errf:
        proc = subprocess.Popen([SKERROW, "allinone", "-root=" + root, "-pkt-bind=" + os.path.join(tmp, "pkt.sock"),
                                 "-pkt-socket-mode=0600", "-http-bind=127.0.0.1:%d" % port, "-prometheus-enable",
                                 "-prometheus-bind=127.0.0.1:%d" % metrics], stderr=errf, preexec_fn=st.die_with_parent)
    try:
        base = "http://127.0.0.1:%d" % port
        lookup, page = "%s/skerry/v2/%s.pcap" % (base, uid_of(HEALTHY[4])), base + "/ui/"
        urls = [("one-day lookup", lookup), ("/ui/", page), ("/ui/ with the UID", page + "?uid=" + uid_of(HEALTHY[4])),
                ("/metrics", "http://127.0.0.1:%d/metrics" % metrics)]
        st.wait_for(lambda: st.get(page)[0] == 200, 60, "the HTTP API", log)
        first = time.time()
        assert st.get(lookup, timeout=60)[0] == 200
        for what, url in urls:
            report(what + ", all well", [timed(url) for _ in range(N)])
        for m in mounts:
            m.stop()
        time.sleep(max(0, first + REFRESH + 1 - time.time()))
        # The first lookup once the refresh is due starts it.
        for what, url in urls:
            report(what + ", 6 days frozen", [timed(url) for _ in range(N)])
    finally:
        for m in mounts:
            m.cont()
        proc.kill()
        proc.wait(timeout=60)


if __name__ == "__main__":
    main()
