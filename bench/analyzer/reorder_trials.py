#!/usr/bin/env python3
"""Reordered captures: does telnet-replay lose events when packets come a
few places out of order?

For each capture, each trial moves every packet by less than --places
places (each packet sorts by its index plus a random amount below
--places, so no packet passes more than --places - 1 others either way;
timestamps travel with their packets) and runs telnet-replay over the
result. A trial loses events when a line of the capture in its own order
(an event, a confirmation) is missing from the trial's output, counted as
multisets, so that the two directions may interleave differently; the
lines the trial gives in their place (content_gap, parse_error) are shown
for the first trial that loses any.

    python3 bench/analyzer/reorder_trials.py --replay build/bin/telnet-replay \\
            [--trials 60] [--places 4] [--seed 1] [--port P] CAPTURE.pcap...
    python3 bench/analyzer/reorder_trials.py --replay build/bin/telnet-replay \\
            --make build [--keep DIR]

--make BUILD runs the tree's real-session tests in BUILD (inetutils telnet
and telnetd, s3270 against Hercules and the scripted hosts, pr3287) with
their captures kept (into --keep DIR, by default a scratch folder), and
takes those. With --drop-handshake each trial also leaves out the
handshake (the SYN, the SYN+ACK and the ACK after them), as a capture that
starts after it, and telnet-replay is given --port with the SYN's
destination port, unless --port says otherwise. The exit status is 1 when
any trial lost an event.
"""
import argparse
import collections
import glob
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

# The tests that make real captures, each keeping its capture under its
# session's name.
SESSION_TESTS = ["analyzer_real_capture", "analyzer_real_eof_susp_abort", "analyzer_tn3270e_fallback",
                 "analyzer_s3270_tn3270", "analyzer_s3270_tn3270e", "analyzer_s3270_hercules", "analyzer_pr3287"]


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    if magic in (0xA1B2C3D4, 0xA1B23C4D):
        e = "<"
    elif magic in (0xD4C3B2A1, 0x4D3CB2A1):
        e = ">"
    else:
        sys.exit(f"{path}: not a pcap file (pcapng is not read here)")
    header, packets, at = data[:24], [], 24
    while at + 16 <= len(data):
        caplen = struct.unpack(e + "I", data[at + 8:at + 12])[0]
        packets.append(data[at:at + 16 + caplen])
        at += 16 + caplen
    return header, packets


def write_pcap(path, header, packets):
    with open(path, "wb") as f:
        f.write(header)
        for p in packets:
            f.write(p)


def tcp_of(packet):
    """The TCP ports and flags of an Ethernet IPv4 record, or None."""
    frame = packet[16:]
    if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[14] >> 4 != 4:
        return None
    tcp = 14 + (frame[14] & 15) * 4
    if frame[23] != 6 or len(frame) < tcp + 14:
        return None
    sport, dport = struct.unpack(">HH", frame[tcp:tcp + 4])
    return sport, dport, frame[tcp + 13], len(frame) - tcp - (frame[tcp + 12] >> 4) * 4


def without_handshake(packets):
    """The packets without the SYN, the SYN+ACK and the empty ACK right after
    them, and the SYN's destination port."""
    out, port, after_synack = [], None, False
    for p in packets:
        t = tcp_of(p)
        if t and t[2] & 0x02:
            if not t[2] & 0x10 and port is None:
                port = t[1]
            after_synack = bool(t[2] & 0x10)
            continue
        if t and after_synack and t[2] == 0x10 and t[3] == 0:
            after_synack = False
            continue
        after_synack = False
        out.append(p)
    return out, port


def reorder(packets, places, rng):
    keys = [(i + rng.random() * places, i) for i in range(len(packets))]
    return [packets[i] for _, i in sorted(keys)]


def replay(program, pcap, port):
    args = [program] + (["--port", str(port)] if port else []) + [pcap]
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{' '.join(args)} failed: {r.stderr.strip()}")
    return r.stdout.splitlines()


def make_captures(build, keep):
    os.makedirs(keep, exist_ok=True)
    env = dict(os.environ, KEEP_CAPTURES=keep)
    r = subprocess.run(["ctest", "--test-dir", build, "-R", "^(" + "|".join(SESSION_TESTS) + ")$"], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("the session tests failed:\n" + r.stdout[-3000:])
    return sorted(glob.glob(os.path.join(keep, "*.pcap")))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--replay", required=True)
    ap.add_argument("--trials", type=int, default=60)
    ap.add_argument("--places", type=float, default=4)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--port", type=int)
    ap.add_argument("--drop-handshake", action="store_true")
    ap.add_argument("--make")
    ap.add_argument("--keep")
    ap.add_argument("captures", nargs="*")
    a = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="analyzer-reorder-")
    captures = list(a.captures)
    if a.make:
        captures += make_captures(a.make, a.keep or os.path.join(scratch, "captures"))
    if not captures:
        sys.exit("no captures")
    rng = random.Random(a.seed)
    total = losing = 0
    for path in captures:
        header, packets = read_pcap(path)
        want = collections.Counter(replay(a.replay, path, a.port))
        port = a.port
        if a.drop_handshake:
            packets, syn_port = without_handshake(packets)
            port = port or syn_port
        lost_trials, lost_events, shown = 0, [], False
        for t in range(a.trials):
            trial = os.path.join(scratch, "trial.pcap")
            write_pcap(trial, header, reorder(packets, a.places, rng))
            got = collections.Counter(replay(a.replay, trial, port))
            lost = sum((want - got).values())
            if lost:
                lost_trials += 1
                lost_events.append(lost)
                if not shown:
                    shown = True
                    extra = list((got - want).elements())[:3]
                    print(f"  {os.path.basename(path)} trial {t}: {lost} lines lost; in their place: {extra}")
        total += a.trials
        losing += lost_trials
        span = f" ({min(lost_events)}-{max(lost_events)} lines each)" if lost_events else ""
        print(f"{path}: {len(packets)} packets, {sum(want.values())} lines: {lost_trials} of {a.trials} trials "
              f"lose lines{span}")
    print(f"all: {losing} of {total} trials lose lines, every packet moved by less than {a.places:g} places"
          + (", the handshake left out" if a.drop_handshake else ""))
    shutil.rmtree(scratch)
    return 1 if losing else 0


if __name__ == "__main__":
    sys.exit(main())
