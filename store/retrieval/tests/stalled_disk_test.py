#!/usr/bin/python3
"""`skerrow allinone` on a root whose last two day directories are FUSE
mounts whose file system process is stopped (a stalled disk): once the
finder's next refresh is due, a download of a UID of a healthy day, one of
a UID just written, a UID the store does not hold, the search page and
the metrics all answer while the disk stays stalled, and the refresh
finds what the healthy days gained meanwhile; also when the stalled days'
sorted indexes, which their databases hold already, were queued for
indexing again. Then a third day directory that changed just before its
disk stalled: the lookups answer, searching it as it was, and a UID the
store does not hold is incomplete rather than not found, until the disk
answers again. With the finder named (fs by default, or hybrid over a
local bucket).

    stalled_disk_test.py <skerrow> <fixture> [finder]

Exits 77 (skipped) on a machine that cannot mount a FUSE file system.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
import stallfs  # noqa: E402
import storetest as st  # noqa: E402

SKERROW, FIXTURE = sys.argv[1], sys.argv[2]
FINDER = sys.argv[3] if len(sys.argv) > 3 else "fs"
HEALTHY = ["2024-03-0%d" % d for d in range(1, 5)]
# After today's directory, where the store writes, in the order a refresh
# looks at days.
STALLED = ["2099-01-01", "2099-01-02"]
# Stalls later, just after a change to its directory.
CHANGED = "2099-01-03"
LIVE = "CSTLLIVE01"
REFRESH = 30  # seconds between the finder's refreshes


def uid_of(day):
    return "CSTL" + day.replace("-", "")


def main():
    why = stallfs.why_not()
    if why:
        print("skipped: " + why)
        sys.exit(77)
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        with stallfs.stall_days(tmp, root, STALLED + [CHANGED]) as mounts:
            run(tmp, root, mounts[:-1], mounts[-1])
    print("ok")


def run(tmp, root, mounts, changed):
    lines = []
    for day in HEALTHY + STALLED + [CHANGED]:
        lines += ["segment %s/w0-a.pcap" % day, "rec %s 3 %s" % (uid_of(day), day), "rec CSTLOTHER 2 o-%s" % day,
                  "close sorted"]
    lines.append("expect " + os.path.join(tmp, "sent"))
    subprocess.run([FIXTURE, root], input="\n".join(lines).encode(), check=True, timeout=60)
    want = {u: st.records(open(os.path.join(tmp, "sent", u + ".records"), "rb").read())
            for u in [uid_of(d) for d in HEALTHY]}

    # The days' databases built beforehand (the full indexing pass of a
    # store that ran before), so that the store finds every day's segment in
    # its day's database and reads no segment index of the stalled days.
    st.index_once(SKERROW, root, os.path.join(tmp, "index.log"))

    sock, http, metrics = os.path.join(tmp, "pkt.sock"), st.free_port(), st.free_port()
    log = os.path.join(tmp, "allinone.log")
    finder = ["-finder=" + FINDER]
    if FINDER == "hybrid":
        os.makedirs(os.path.join(tmp, "bucket"))
        finder += ["-os-impl=local", "-os-bucket=" + os.path.join(tmp, "bucket")]
    with open(log, "w") as errf:
        proc = subprocess.Popen([SKERROW, "allinone", "-root=" + root, "-pkt-bind=" + sock, "-pkt-socket-mode=0600",
                                 "-http-bind=127.0.0.1:%d" % http, "-prometheus-enable",
                                 "-prometheus-bind=127.0.0.1:%d" % metrics, "-writer-buffer-size=4096", "-debug",
                                 *finder],
                                stderr=errf, preexec_fn=st.die_with_parent)
    try:
        base = "http://127.0.0.1:%d" % http

        def download(uid, timeout=60):
            status, body = st.get("%s/skerry/v2/%s.pcap" % (base, uid), timeout=timeout)
            assert status is not None, "no answer for %s within %d s while the disk stalls" % (uid, timeout)
            return status, st.records(body[24:]) if status == 200 else body

        st.wait_for(lambda: st.get(base + "/ui/")[0] == 200, 60, "the HTTP API", log)
        # The first lookup looks at every day, the stalled ones still well.
        first = time.time()
        assert download(uid_of(HEALTHY[0])) == (200, want[uid_of(HEALTHY[0])])
        st.wait_for(lambda: "Index done" in st.text(log), 60, "the indexing pass", log)
        # The stalled days' sorted indexes queued again, as after a restart
        # between their indexing and their leaving the queue: their
        # databases hold them, so their days need no look before lookups.
        queue = os.path.join(root, "notifier", "optimized")
        os.makedirs(queue, exist_ok=True)
        for i, day in enumerate(STALLED):
            item = os.path.join(queue, "%d_%02d" % (time.time_ns(), i))
            with open(item + ".tmp", "w") as f:
                f.write(os.path.join(root, day, "w0-a.pcap.index.optimized"))
            os.rename(item + ".tmp", item)
        st.wait_for(lambda: not os.listdir(queue), 60, "the queued sorted indexes taken", log)

        # Packets of a UID that only today's directory holds, on disk before
        # the disk stalls.
        c = st.connect(sock, time.time() + 30)
        sent = [(1700002000 + i, i, bytes([65 + i % 26]) * 700) for i in range(30)]
        for p in sent:
            c.sendall(st.frame(LIVE, [p]))
        filler = [0]

        def on_disk():
            """Filler, until the writer has written the index records (a full
            index buffer is written at once)."""
            for _ in range(8):
                c.sendall(st.frame("CSTLFILL%02d" % (filler[0] % 50), [(1700003000 + filler[0], 0, b"f" * 700)]))
                filler[0] += 1
            return indexed_bytes(root, LIVE) == sum(len(st.pcap_record(p)) for p in sent)

        st.wait_for(on_disk, 60, "the index records of " + LIVE, log)
        c.close()
        live = [st.pcap_record(p) for p in sent]

        for m in mounts:
            m.stop()
        # The next refresh is due: the lookup that comes then starts it.
        time.sleep(max(0, first + REFRESH + 1 - time.time()))
        status, got = download(LIVE)
        assert status in (200, 404), (status, got)
        # The refresh looks at the healthy days before the stalled ones and
        # finds today's segment, while every lookup goes on.
        deadline = time.time() + 60
        while got != live:
            assert time.time() < deadline, "the refresh did not find %s: %s" % (LIVE, status)
            time.sleep(0.1)
            status, got = download(LIVE)
        for d in HEALTHY:
            assert download(uid_of(d)) == (200, want[uid_of(d)]), d
        assert download("CSTLNONE01") == (404, b"Not found\n")
        status, page = st.get(base + "/ui/?uid=" + uid_of(HEALTHY[1]), timeout=60)
        assert status == 200 and b"CSTL" in page, (status, page[:200])
        assert st.get(base + "/ui/", timeout=60)[0] == 200
        status, text = st.get("http://127.0.0.1:%d/metrics" % metrics, timeout=60)
        assert status == 200 and b"skerrow_" in text, status
        # Still stalled: nothing above waited for the disk to come back.
        for m in mounts:
            assert re.search(r"^State:\s+T", open("/proc/%d/status" % m.proc.pid).read(), re.M), "not stopped"

        # A day whose directory changed just before its disk stalled: the
        # lookups that come then no longer wait for a look at it, and search
        # it as its last look found it.
        open(os.path.join(root, CHANGED, "w1-b.note"), "w").close()
        changed.stop()
        assert download(LIVE) == (200, live)
        for d in HEALTHY:
            assert download(uid_of(d)) == (200, want[uid_of(d)]), d
        status, body = download("CSTLNONE01")
        assert status == 400 and CHANGED.encode() in body, (status, body)
        assert st.get(base + "/ui/", timeout=60)[0] == 200
        for m in mounts + [changed]:
            assert re.search(r"^State:\s+T", open("/proc/%d/status" % m.proc.pid).read(), re.M), "not stopped"
        # Once it answers again, its look ends and the lookups are whole.
        for m in mounts + [changed]:
            m.cont()
        st.wait_for(lambda: download("CSTLNONE01") == (404, b"Not found\n"), 60, "a whole lookup", log)
    except BaseException:
        for m in mounts + [changed]:
            m.cont()
        print("---- allinone.log (last lines)\n" + "".join(st.text(log).splitlines(True)[-40:]))
        raise
    finally:
        st.stop(proc, log)


def indexed_bytes(root, uid):
    """The bytes that the segment indexes of today's directory (written by
    the store, not by the fixture) name for `uid`."""
    field = uid.encode().ljust(32, b"\0")
    n = 0
    for day in os.listdir(root):
        if day in HEALTHY or day in STALLED or day == CHANGED or not day.startswith("20"):
            continue
        for name in os.listdir(os.path.join(root, day)):
            if name.endswith(".index"):
                data = open(os.path.join(root, day, name), "rb").read()
                n += sum(struct.unpack_from("<I", data, at + 36)[0] for at in range(0, len(data) - 39, 40)
                         if data[at:at + 32] == field)
    return n


if __name__ == "__main__":
    main()
