#!/usr/bin/python3
"""Sends GENEVE frames for the namespace tests and checks the reflections.

  send SET IFACE SRC_MAC DST_MAC SENT_PCAP [COUNT]
  pingpong SET IFACE SRC_MAC DST_MAC SENT_PCAP [COUNT]
                                   the same one at a time, each once the last has come back
  write SET SRC_MAC DST_MAC PCAP [COUNT]     the frames send would send, only written
  wait PCAP COUNT TIMEOUT          waits until PCAP holds COUNT frames
  count PCAP                       prints the number of frames in PCAP
  check SENT_PCAP GOT_PCAP COUNT   every reflection matches its frame
  order SENT_PCAP GOT_PCAP         the reflections came back in the order the frames were sent

Frames go from 192.0.2.2 to 192.0.2.1; each carries a distinct IPv4 id, by
which a reflection is matched to the frame it answers."""
import socket
import struct
import subprocess
import sys
import time

SA, SB = "192.0.2.2", "192.0.2.1"


def load_scapy():
    """Scapy takes a second to load; only making frames needs it."""
    global Ether, IP, IPv6, UDP, ICMP, Raw, IPOption_Router_Alert, sendp, wrpcap, GENEVE
    from scapy.all import (Ether, IP, IPv6, UDP, ICMP, Raw, IPOption_Router_Alert, sendp, wrpcap,
                           conf)
    from scapy.contrib.geneve import GENEVE
    conf.verb = 0


def inner(n):
    return (Ether(src="02:00:00:00:01:01", dst="02:00:00:00:01:02") /
            IP(src="198.51.100.1", dst="198.51.100.2") / ICMP(id=n, seq=n) / Raw(b"inner%05d" % n))


def frames(kind, src, dst, count):
    eth = Ether(src=src, dst=dst)
    if kind == "basic":
        out = [
            eth / IP(src=SA, dst=SB, id=0x1001, ttl=33, flags="DF") / UDP(sport=51000, dport=6081) /
            GENEVE(vni=42) / inner(1),
            eth / IP(src=SA, dst=SB, id=0x1002, ttl=7, tos=0x10, options=[IPOption_Router_Alert()]) /
            UDP(sport=6081, dport=6081) / GENEVE(vni=43) / inner(2),
        ]
        short = bytes(eth / IP(src=SA, dst=SB, id=0x1003, ttl=9) / UDP(sport=1000, dport=6081) /
                      GENEVE(vni=44))
        out.append(Ether(short + b"\xaa" * 20))
        zero = bytearray(bytes(eth / IP(src=SA, dst=SB, id=0x1004, ttl=64) /
                               UDP(sport=1001, dport=6081) / GENEVE(vni=45) / inner(4)))
        zero[16:18] = b"\x00\x00"
        out.append(Ether(bytes(zero)))
        bad = bytearray(bytes(eth / IP(src=SA, dst=SB, id=0x1005, ttl=64) /
                              UDP(sport=1002, dport=6081) / GENEVE(vni=46) / inner(5)))
        bad[24:26] = b"\xde\xad"
        out.append(Ether(bytes(bad)))
        out.append(eth / IPv6(src="2001:db8::2", dst="2001:db8::1") / UDP(sport=1003, dport=6081) /
                   GENEVE(vni=47) / inner(6))
        return out
    if kind == "burst":
        return [eth / IP(src=SA, dst=SB, id=0x2000 + i, ttl=64) / UDP(sport=20000 + i, dport=6081) /
                GENEVE(vni=i) / inner(i) for i in range(count)]
    raise SystemExit("unknown frame set " + kind)


def send(kind, iface, src, dst, path, count=0):
    fs = frames(kind, src, dst, int(count))
    wrpcap(path, fs)
    sendp(fs, iface=iface)


def pingpong(kind, iface, src, dst, path, count=0):
    fs = [bytes(f) for f in frames(kind, src, dst, int(count))]
    wrpcap(path, [Ether(f) for f in fs])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    s.bind((iface, 0))
    s.settimeout(10)
    for n, f in enumerate(fs):
        s.send(f)
        while True:
            try:
                got, addr = s.recvfrom(65535)
            except socket.timeout:
                raise SystemExit(f"frame {n}: no reflection within 10 s")
            if (addr[2] != socket.PACKET_OUTGOING and len(got) >= 34 and got[18:20] == f[18:20] and
                    got[26:30] == socket.inet_aton(SB)):
                break


def write(kind, src, dst, path, count=0):
    wrpcap(path, frames(kind, src, dst, int(count)))


def raw_frames(path):
    """The whole frames of a pcap file that may still be being written."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    if len(data) < 24:
        return []
    order = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    out, off = [], 24
    while off + 16 <= len(data):
        incl = struct.unpack(order + "I", data[off + 8:off + 12])[0]
        if off + 16 + incl > len(data):
            break
        out.append(data[off + 16:off + 16 + incl])
        off += 16 + incl
    return out


def frame_count(path):
    return len(raw_frames(path))


def wait(path, count, timeout):
    end = time.monotonic() + float(timeout)
    while time.monotonic() < end:
        if frame_count(path) >= int(count):
            return
        time.sleep(0.1)
    raise SystemExit(f"timed out: {frame_count(path)} of {count} frames in {path}")


def count(path):
    print(frame_count(path))


def tshark_fields(path):
    out = subprocess.run(
        ["timeout", "60", "tshark", "-n", "-r", path, "-o", "ip.check_checksum:TRUE", "-T", "fields",
         "-E", "separator=|", "-E", "occurrence=f", "-e", "ip.id", "-e", "ip.src", "-e", "ip.dst", "-e", "udp.srcport",
         "-e", "udp.dstport", "-e", "ip.ttl", "-e", "ip.checksum.status", "-e", "geneve.vni"],
        check=True, capture_output=True, text=True).stdout
    return [line.split("|") for line in out.splitlines() if line]


def check(sent_path, got_path, count):
    sent = {}
    for raw in raw_frames(sent_path):
        if len(raw) >= 34 and raw[12:14] == b"\x08\x00":
            sent[int.from_bytes(raw[18:20], "big")] = raw
    got = raw_frames(got_path)
    errors = []
    if len(got) != int(count):
        errors.append(f"{len(got)} reflections, want {count}")
    seen = set()
    for r in got:
        ip_id = int.from_bytes(r[18:20], "big")
        if ip_id in seen:
            errors.append(f"id {ip_id:#x} reflected more than once")
        seen.add(ip_id)
        s = sent.get(ip_id)
        if s is None:
            errors.append(f"reflection with unknown id {ip_id:#x}")
            continue
        # Expected: MACs and addresses swapped, the rest of the header as
        # sent (a total length of 0 becomes the length to the frame's end),
        # the payload up to the total length, zero padding to 60 bytes. The
        # checksum is taken from the reflection and judged by tshark.
        ihl = (s[14] & 15) * 4
        total = int.from_bytes(s[16:18], "big") or len(s) - 14
        exp = (s[6:12] + s[0:6] + s[12:14] + s[14:16] + total.to_bytes(2, "big") + s[18:24] +
               r[24:26] + s[30:34] + s[26:30] + s[34:14 + ihl] + s[14 + ihl:14 + total])
        exp += b"\x00" * max(0, 60 - len(exp))
        if r != exp:
            errors.append(f"id {ip_id:#x}: got {r.hex()} want {exp.hex()}")
    for ip_id, src, dst, sport, dport, ttl, status, vni in tshark_fields(got_path):
        s = sent.get(int(ip_id, 16) if ip_id.startswith("0x") else int(ip_id))
        if src != SB or dst != SA:
            errors.append(f"id {ip_id}: addresses {src} -> {dst}")
        if status != "1":  # 0 bad, 1 good, 2 unverified
            errors.append(f"id {ip_id}: tshark checksum status {status}")
        if s is not None:
            udp = 14 + (s[14] & 15) * 4
            want = (int.from_bytes(s[udp:udp + 2], "big"), int.from_bytes(s[udp + 2:udp + 4], "big"),
                    s[22])
            if (int(sport), int(dport), int(ttl)) != want:
                errors.append(f"id {ip_id}: ports/ttl {sport} {dport} {ttl}")
    if errors:
        print("\n".join(errors[:20]))
        raise SystemExit(1)
    print(f"{len(got)} reflections checked")


def order(sent_path, got_path):
    sent = [raw[18:20] for raw in raw_frames(sent_path) if len(raw) >= 34]
    rank = {ip_id: n for n, ip_id in enumerate(sent)}
    got = [rank.get(raw[18:20], -1) for raw in raw_frames(got_path) if len(raw) >= 34]
    for a, b in zip(got, got[1:]):
        if b <= a:
            raise SystemExit(f"frame {b} came back after frame {a}")
    print(f"{len(got)} reflections in order")


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd in ("send", "write", "pingpong"):
        load_scapy()
    {"send": send, "write": write, "pingpong": pingpong, "wait": wait, "count": count,
     "check": check, "order": order}[cmd](*args)
