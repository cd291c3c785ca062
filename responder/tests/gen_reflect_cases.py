#!/usr/bin/python3
"""Prints the frame table of reflect_test.cc: each input frame and the frame
scapy builds for its reflection (addresses swapped, checksum computed by
scapy), so the test's expected checksums do not come from our own code.
Run with the system python3 (python3-scapy) and paste the output."""
from scapy.all import Ether, IP, IPv6, UDP, Dot1Q, ICMP, Raw, IPOption_Router_Alert
from scapy.contrib.geneve import GENEVE

A, B = "02:00:00:00:00:0a", "02:00:00:00:00:0b"
SA, SB = "192.0.2.2", "192.0.2.1"


def inner():
    return Ether(src="02:00:00:00:01:01", dst="02:00:00:00:01:02") / IP(src="198.51.100.1", dst="198.51.100.2") / ICMP(id=7, seq=1)


def reflect_of(frame, total_len=None):
    """The expected reflection, built by scapy from the decoded fields."""
    eth = Ether(bytes(frame))
    ip = eth[IP]
    ihl = ip.ihl
    raw = bytes(eth)[14:]
    total = total_len if total_len is not None else ip.len
    out_ip = IP(version=4, ihl=ihl, tos=ip.tos, len=total, id=ip.id, flags=ip.flags, frag=ip.frag,
                ttl=ip.ttl, proto=ip.proto, chksum=None, src=ip.dst, dst=ip.src,
                options=ip.options) / Raw(raw[ihl * 4:total])
    out = bytes(Ether(src=eth.dst, dst=eth.src, type=0x0800) / out_ip)
    return out + b"\x00" * max(0, 60 - len(out))


cases = []

f = Ether(src=A, dst=B) / IP(src=SA, dst=SB, id=0x1234, ttl=33, flags="DF") / UDP(sport=51000, dport=6081) / GENEVE(vni=42) / inner()
cases.append(("GeneveWithInnerFrame", bytes(f), reflect_of(f), "Reflected"))

f = Ether(src=A, dst=B) / IP(src=SA, dst=SB, id=7, ttl=64, tos=0x10, options=[IPOption_Router_Alert()]) / UDP(sport=6081, dport=6081) / GENEVE(vni=1) / inner()
cases.append(("IPv4Options", bytes(f), reflect_of(f), "Reflected"))

f = Ether(src=A, dst=B) / IP(src=SA, dst=SB, id=9, ttl=5, frag=0, flags="MF") / UDP(sport=1000, dport=6081) / GENEVE(vni=3)
short = bytes(f)
cases.append(("ShortFramePaddedTo60", short, reflect_of(f), "Reflected"))

filler = short + b"\xaa" * 20
cases.append(("TrailingBytesDroppedThenPadded", filler, reflect_of(Ether(short)), "Reflected"))

big = bytes(Ether(src=A, dst=B) / IP(src=SA, dst=SB, id=11, ttl=64) / UDP(sport=2000, dport=6081) / GENEVE(vni=5) / inner() / Raw(b"x" * 40))
trail = big + b"\xbb" * 6
cases.append(("TrailingBytesDroppedLongFrame", trail, reflect_of(Ether(big)), "Reflected"))

zl = bytearray(bytes(Ether(src=A, dst=B) / IP(src=SA, dst=SB, id=12, ttl=64) / UDP(sport=2001, dport=6081) / GENEVE(vni=6) / inner()))
zl[16:18] = b"\x00\x00"
zl[24:26] = b"\x00\x00"
cases.append(("TotalLengthZeroRunsToFrameEnd", bytes(zl), reflect_of(Ether(bytes(zl)), total_len=len(zl) - 14), "Reflected"))

zs = bytearray(short)
zs[16:18] = b"\x00\x00"
cases.append(("TotalLengthZeroShortFrame", bytes(zs), reflect_of(Ether(bytes(zs)), total_len=len(zs) - 14), "Reflected"))

bc = bytearray(bytes(Ether(src=A, dst=B) / IP(src=SA, dst=SB, id=13, ttl=64) / UDP(sport=2002, dport=6081) / GENEVE(vni=8) / inner()))
bc[24:26] = b"\xde\xad"
cases.append(("WrongChecksumIsRecomputed", bytes(bc), reflect_of(Ether(bytes(bc))), "Reflected"))

f = Ether(src=A, dst=B) / IPv6(src="2001:db8::2", dst="2001:db8::1") / UDP(sport=3000, dport=6081) / GENEVE(vni=7)
cases.append(("IPv6IsNotReflected", bytes(f), b"", "NotIPv4"))
f = Ether(src=A, dst=B) / Dot1Q(vlan=10) / IP(src=SA, dst=SB) / UDP(sport=3000, dport=6081) / GENEVE(vni=7)
cases.append(("VlanTaggedIsNotReflected", bytes(f), b"", "NotIPv4"))
cases.append(("ShorterThanEthernet", bytes(f)[:13], b"", "NotEthernet"))
cases.append(("EthernetHeaderOnly", bytes(f)[:12] + b"\x08\x00", b"", "BadIPv4"))

base = bytearray(short)
b = bytearray(base); b[14] = 0x44
cases.append(("HeaderLengthBelow5", bytes(b), b"", "BadIPv4"))
b = bytearray(base); b[14] = 0x4f
cases.append(("HeaderLengthBeyondFrame", bytes(b), b"", "BadIPv4"))
b = bytearray(base); b[14] = 0x65
cases.append(("VersionNot4", bytes(b), b"", "BadIPv4"))
b = bytearray(base); b[16:18] = b"\x00\x13"
cases.append(("TotalLengthBelowHeader", bytes(b), b"", "BadIPv4"))
b = bytearray(base); b[16:18] = b"\x01\x00"
cases.append(("TotalLengthBeyondFrame", bytes(b), b"", "BadIPv4"))

for name, inp, out, res in cases:
    print(f'    {{"{name}", "{inp.hex()}",\n     "{out.hex()}", ReflectResult::{res}}},')
