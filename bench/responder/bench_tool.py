#!/usr/bin/python3
"""Helpers of netns_bench.sh.

  make PCAP N SRC_MAC DST_MAC   N GENEVE frames, each with its own (IPv4 id, UDP source port)
  ring PID                      "received dropped" of the packet sockets of process PID since
                                the last look (the kernel starts its counts afresh at each)
  pair PCAP                     frames sent, reflections, and the latency of a reflection, from
                                a capture at the sender that holds both
  summary RESULTS               the median of each figure over the rounds, per subject and rate"""
import collections
import ctypes
import os
import socket
import statistics
import struct
import sys

SENDER = bytes([192, 0, 2, 2])


def key(raw):
    return raw[18:20] + raw[34:36]  # IPv4 id, UDP source port


def checksum(b):
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def make(path, n, src, dst):
    from scapy.all import Ether, IP, UDP, ICMP, Raw
    from scapy.contrib.geneve import GENEVE
    inner = bytes(Ether(src="02:00:00:00:01:01", dst="02:00:00:00:01:02") /
                  IP(src="198.51.100.1", dst="198.51.100.2") / ICMP() / Raw(b"p" * 32))
    # One frame made by scapy, then copies that differ in the IPv4 id and the
    # UDP source port; a UDP checksum of 0 means none over IPv4.
    frame = bytearray(bytes(Ether(src=src, dst=dst) / IP(src="192.0.2.2", dst="192.0.2.1", ttl=64) /
                            UDP(sport=20000, dport=6081, chksum=0) / GENEVE(vni=7) / Raw(inner)))
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i in range(int(n)):
            frame[18:20] = struct.pack("!H", i & 0xFFFF)
            frame[34:36] = struct.pack("!H", 20000 + (i >> 16))
            frame[24:26] = b"\0\0"
            frame[24:26] = struct.pack("!H", checksum(bytes(frame[14:34])))
            out.write(struct.pack("<IIII", i // 1000000, i % 1000000, len(frame), len(frame)))
            out.write(frame)


def ring(pid):
    pid = int(pid)
    libc = ctypes.CDLL(None, use_errno=True)
    SYS_pidfd_getfd, SOL_PACKET, PACKET_STATISTICS = 438, 263, 6
    inodes = set()
    with open(f"/proc/{pid}/net/packet") as f:
        next(f)
        inodes.update(line.split()[8] for line in f)
    pidfd = os.pidfd_open(pid)
    received = dropped = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if not target.startswith("socket:[") or target[8:-1] not in inodes:
            continue
        mine = libc.syscall(SYS_pidfd_getfd, pidfd, int(fd), 0)
        if mine < 0:
            continue
        s = socket.socket(fileno=mine)
        r, d = struct.unpack("II", s.getsockopt(SOL_PACKET, PACKET_STATISTICS, 12)[:8])
        s.close()
        received, dropped = received + r, dropped + d
    os.close(pidfd)
    print(received, dropped)


def frames(path):
    with open(path, "rb") as f:
        data = f.read()
    off = 24
    while off + 16 <= len(data):
        sec, usec, incl, _ = struct.unpack("<IIII", data[off:off + 16])
        if off + 16 + incl > len(data):
            break
        yield data[off + 16:off + 16 + incl], sec + usec / 1e6
        off += 16 + incl


def pair(path):
    sent, back = {}, {}
    for raw, t in frames(path):
        if len(raw) < 36:
            continue
        (sent if raw[26:30] == SENDER else back).setdefault(key(raw), t)
    lat = sorted((back[k] - sent[k]) * 1e6 for k in back if k in sent)
    p99 = lat[min(len(lat) - 1, int(0.99 * len(lat)))] if lat else 0
    print(f"{len(sent)} {len(back)} {statistics.median(lat) if lat else 0:.0f} {p99:.0f}")


def summary(path):
    # Lines: round subject rate rated_fps sent reflected ring_received ring_dropped cpu_s lat_med lat_p99
    rows = collections.defaultdict(list)
    order = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            k = (parts[1], parts[2])
            if k not in rows:
                order.append(k)
            rows[k].append([float(x) for x in parts[3:]])
    rates = list(dict.fromkeys(r for _, r in order))
    subjects = list(dict.fromkeys(s for s, _ in order))
    print(f"{'rate':>8} {'subject':<44} {'rounds':>6} {'sent/s':>8} {'sent':>7} {'reflected':>9} "
          f"{'ring drops':>10} {'CPU s':>6} {'latency us':>10} {'p99':>6}")
    for rate in rates:
        for subject in subjects:
            got = rows.get((subject, rate))
            if not got:
                continue
            med = [statistics.median(col) for col in zip(*got)]
            rated, sent, reflected, _, drops, cpu, lat, p99 = med
            capture = subject.startswith("tcpdump")
            refl = "-" if capture else f"{reflected:.0f}"
            lat_s = "-" if capture else f"{lat:.0f}"
            p99_s = "-" if capture else f"{p99:.0f}"
            print(f"{rate:>8} {subject[-44:]:<44} {len(got):>6} {rated:>8.0f} {sent:>7.0f} {refl:>9} "
                  f"{drops:>10.0f} {cpu:>6.2f} {lat_s:>10} {p99_s:>6}")


if __name__ == "__main__":
    {"make": make, "ring": ring, "pair": pair, "summary": summary}[sys.argv[1]](*sys.argv[2:])
