#!/usr/bin/python3
"""Helpers of netns_bench.sh.

  make PCAP N SRC_MAC DST_MAC   N GENEVE frames, each with its own (IPv4 id, UDP source port)
  rate PCAP                     frames and frames/s between the first and the last
  pair PCAP N                   reflections, loss, rate and latency from a capture at the sender
                                that holds both the frames sent and their reflections"""
import statistics
import sys

from scapy.all import Ether, IP, UDP, ICMP, Raw, RawPcapReader, PcapWriter
from scapy.contrib.geneve import GENEVE

SENDER = bytes([192, 0, 2, 2])


def key(raw):
    return raw[18:20] + raw[34:36]  # IPv4 id, UDP source port


def make(path, n, src, dst):
    n = int(n)
    w = PcapWriter(path, linktype=1, sync=False)
    inner = bytes(Ether(src="02:00:00:00:01:01", dst="02:00:00:00:01:02") /
                  IP(src="198.51.100.1", dst="198.51.100.2") / ICMP() / Raw(b"p" * 32))
    for i in range(n):
        f = (Ether(src=src, dst=dst) / IP(src="192.0.2.2", dst="192.0.2.1", id=i & 0xffff, ttl=64) /
             UDP(sport=20000 + (i >> 16), dport=6081) / GENEVE(vni=7) / Raw(inner))
        w.write(f)
    w.close()


def frames(path):
    for raw, meta in RawPcapReader(path):
        yield raw, meta.sec + meta.usec / 1e6


def rate(path):
    ts = [t for _, t in frames(path)]
    span = (ts[-1] - ts[0]) if len(ts) > 1 else 0
    print(f"frames={len(ts)} rate_fps={len(ts) / span if span else 0:.0f}")


def pair(path, n):
    sent, back = {}, {}
    for raw, t in frames(path):
        if len(raw) < 36:
            continue
        (sent if raw[26:30] == SENDER else back).setdefault(key(raw), t)
    lat = sorted((back[k] - sent[k]) * 1e6 for k in back if k in sent)
    ts = sorted(back.values())
    span = (ts[-1] - ts[0]) if len(ts) > 1 else 0
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else 0
    print(f"sent_seen={len(sent)} reflections={len(back)} lost={int(n) - len(back)} "
          f"rate_fps={len(back) / span if span else 0:.0f} "
          f"latency_us_median={statistics.median(lat) if lat else 0:.0f} p99={p(0.99):.0f} max={p(1.0):.0f}")


if __name__ == "__main__":
    {"make": make, "rate": rate, "pair": pair}[sys.argv[1]](*sys.argv[2:])
