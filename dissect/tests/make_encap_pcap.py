#!/usr/bin/python3
"""Writes the encapsulation fixture of the dissect tests.

    /usr/bin/python3 dissect/tests/make_encap_pcap.py OUT_DIR

writes OUT_DIR/encap.pcap (one Ethernet packet per encapsulation or nesting
case) and OUT_DIR/encap_cases.tsv (one row per packet, in the same order):

    name  frame_offset  stop_offset  tshark_check  breakpoints

Where the expected offsets come from:

* frame_offset and stop_offset are written by hand for each case as the byte
  lengths of the layers in front of the innermost Ethernet header and of the
  header where the walk must stop (see `case()` calls below).

* Each row is then cross-checked once with `tshark -T pdml` on the written
  pcap: frame_offset must be the `pos` of the last <proto name="eth"> and,
  depending on tshark_check, stop_offset the `pos` of the last "ip"/"ipv6"
  layer ("ip"), the frame offset itself ("eth"), or the `pos` of a named layer
  ("proto:NAME"). "-" rows cannot be checked that way (the text says why).
  A few rows need tshark options (decode-as for pseudowires and MPLS-in-UDP,
  a disabled VXLAN dissector where only the source port is 4789, because tshark
  also follows source ports); these go beside the case and tshark runs once
  per distinct option set.

* breakpoints describe every truncation of the packet: "L:F:S,..." means that
  the packet cut to any length from L up to the next breakpoint yields
  frame_offset F and stop_offset S (F "-" = not written). Below the first
  breakpoint nothing but stop_offset = 0 is written. They come from
  `reference_walk()`, a plain re-reading of the walk rules written for this
  script, which must agree with the hand-written full-length offsets.

Scapy defaults that would change the bytes, and are avoided on purpose:
every Ether/IP/IPv6 address is given (scapy otherwise asks the routing table),
every UDP source port is given (scapy's UDP source port for VXLAN is 4789,
which the walk must not look at), the PPP protocol is written as two raw
bytes (scapy's PPP layer compresses 0x0021 to one byte), ERSPAN II is given
version 1 (scapy writes 0), and the pcap is written here with fixed time
stamps so that the file is the same on every run.

The pcap and the table are checked in; the tests do not need scapy or tshark.
"""

import collections
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

from scapy.config import conf

conf.verb = 0
from scapy.all import ARP, Dot1AD, Dot1Q, Ether, GRE, GRE_PPTP, IP, IPOption  # noqa: E402
from scapy.all import IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrFragment  # noqa: E402
from scapy.all import IPv6ExtHdrHopByHop, PPPoE, Raw, TCP, UDP  # noqa: E402
from scapy.contrib.erspan import ERSPAN_II, ERSPAN_III, ERSPAN_PlatformSpecific  # noqa: E402
from scapy.contrib.geneve import GENEVE, GeneveOptions  # noqa: E402
from scapy.contrib.mpls import MPLS  # noqa: E402
from scapy.layers.vxlan import VXLAN  # noqa: E402

MAC_A, MAC_B = "02:00:00:00:00:01", "02:00:00:00:00:02"
# An inner frame carried by a pseudowire without control word must not start
# with nibble 0, 4 or 6, or the walk takes it for a control word or IP.
MAC_PW = "aa:00:00:00:00:01"


def eth(**kw):
    return Ether(dst=MAC_B, src=MAC_A, **kw)


def ip4(**kw):
    return IP(src="192.0.2.1", dst="192.0.2.2", **kw)


def ip6(**kw):
    return IPv6(src="2001:db8::1", dst="2001:db8::2", **kw)


def tcp():
    return TCP(sport=40000, dport=80, flags="S")


def udp(dport, sport=49152):
    return UDP(sport=sport, dport=dport)


def inner4(dst=MAC_B):
    return Ether(dst=dst, src="02:00:00:00:00:03") / ip4() / tcp()


def ppp(proto):
    return Raw(proto.to_bytes(2, "big"))


def vntag(ethertype):
    return Raw(b"\x80\x01\x00\x02" + ethertype.to_bytes(2, "big"))


CASES = []
Case = collections.namedtuple("Case", "name pkt frame stop check tshark_opts")


def case(name, pkt, frame, stop, check="ip", tshark_opts=()):
    CASES.append(Case(name, bytes(pkt), frame, stop, check, tuple(tshark_opts)))


def build_cases():
    # Plain frames and the Ethernet-type step.
    case("eth_ipv4_tcp", eth() / ip4() / tcp(), 0, 14)
    case("eth_ipv6_tcp", eth() / ip6() / tcp(), 0, 14)
    case("eth_arp", eth() / ARP(hwsrc=MAC_A, psrc="192.0.2.1", pdst="192.0.2.2"), 0, 0, "eth")
    # tshark still reads 0x9100 as an old QinQ tag; the walk must not.
    case("eth_type_9100", eth(type=0x9100) / Raw(b"\x00\x0a\x08\x00") / ip4() / tcp(), 0, 0, "-")

    # Tags.
    case("vlan_ipv4", eth() / Dot1Q(vlan=10) / ip4() / tcp(), 0, 18)
    case("vlan_ipv6", eth() / Dot1Q(vlan=10) / ip6() / tcp(), 0, 18)
    case("qinq_ipv4", eth() / Dot1AD(vlan=100) / Dot1Q(vlan=10) / ip4() / tcp(), 0, 22)
    case("qinq3_ipv4", eth() / Dot1AD(vlan=100) / Dot1Q(vlan=10) / Dot1Q(vlan=20) / ip4() / tcp(), 0, 26)
    case("vntag_ipv4", eth(type=0x8926) / vntag(0x0800) / ip4() / tcp(), 0, 20)
    case("vntag_vlan_ipv4", eth(type=0x8926) / vntag(0x8100) / Dot1Q(vlan=10) / ip4() / tcp(), 0, 24)

    # PPPoE.
    case("pppoe_ipv4", eth() / PPPoE(sessionid=1) / ppp(0x0021) / ip4() / tcp(), 0, 22)
    case("pppoe_ipv6", eth() / PPPoE(sessionid=1) / ppp(0x0057) / ip6() / tcp(), 0, 22)
    case("pppoe_mpls_ipv4", eth() / PPPoE(sessionid=1) / ppp(0x0281) / MPLS(label=16, s=1) / ip4() / tcp(), 0, 26)
    case("pppoe_lcp", eth() / PPPoE(sessionid=1) / ppp(0xC021) / Raw(b"\x09\x01\x00\x08\x00\x00\x00\x01"),
         0, 22, "proto:lcp")
    case("vlan_pppoe_ipv4", eth() / Dot1Q(vlan=10) / PPPoE(sessionid=1) / ppp(0x0021) / ip4() / tcp(), 0, 26)

    # MPLS.
    case("mpls_ipv4", eth() / MPLS(label=16, s=1) / ip4() / tcp(), 0, 18)
    case("mpls_ipv6", eth() / MPLS(label=16, s=1) / ip6() / tcp(), 0, 18)
    case("mpls3_ipv4", eth() / MPLS(label=100, s=0) / MPLS(label=200, s=0) / MPLS(label=16, s=1) / ip4() / tcp(),
         0, 26)
    case("mpls_null_ipv4", eth() / MPLS(label=0, s=1) / ip4() / tcp(), 0, 18)
    case("mpls_null_ipv6", eth() / MPLS(label=2, s=1) / ip6() / tcp(), 0, 18)
    case("mpls_pw_cw_eth", eth() / MPLS(label=16, s=1) / Raw(b"\x00\x00\x00\x00") / inner4(), 22, 36,
         tshark_opts=("-d", "mpls.label==16,pwethcw"))
    case("mpls_pw_eth", eth() / MPLS(label=17, s=1) / inner4(dst=MAC_PW), 18, 32,
         tshark_opts=("-d", "mpls.label==17,pwethnocw"))
    # Generic associated channel: the walk stops behind the stack, where the
    # G-ACh header begins.
    case("mpls_gal", eth() / MPLS(label=100, s=0) / MPLS(label=13, s=1) / Raw(b"\x10\x00\x00\x07" + b"\x00" * 20),
         0, 22, "proto:pwach")
    case("vlan_mpls_ipv4", eth() / Dot1Q(vlan=10) / MPLS(label=16, s=1) / ip4() / tcp(), 0, 22)

    # IP in IP, IPv4 options and IPv6 extension headers.
    case("ipip", eth() / ip4() / ip4() / tcp(), 0, 34)
    case("ip6in4", eth() / ip4() / ip6() / tcp(), 0, 34)
    case("ip4in6", eth() / ip6() / ip4() / tcp(), 0, 54)
    case("ip6in6", eth() / ip6() / ip6() / tcp(), 0, 54)
    case("ipv4_options_ipip", eth() / ip4(options=IPOption(b"\x01\x01\x01\x01")) / ip4() / tcp(), 0, 38)
    case("mpls_in_ip", eth() / ip4(proto=137) / MPLS(label=16, s=1) / ip4() / tcp(), 0, 38)
    case("ip_unknown_proto", eth() / ip4(proto=253) / Raw(b"\x00" * 16), 0, 14)
    case("ipv6_hbh_vxlan", eth() / ip6() / IPv6ExtHdrHopByHop() / udp(4789) / VXLAN(vni=1) / inner4(), 78, 92)
    case("ipv6_dstopt_ipip", eth() / ip6() / IPv6ExtHdrDestOpt() / ip4() / tcp(), 0, 62)
    case("ipv6_frag_gre", eth() / ip6() / IPv6ExtHdrFragment(id=7) / GRE() / ip4() / tcp(), 0, 66)
    # Only one extension header is skipped: the second ends the walk (tshark
    # goes on to the IPv4 header behind it).
    case("ipv6_two_ext", eth() / ip6() / IPv6ExtHdrHopByHop() / IPv6ExtHdrDestOpt() / ip4() / tcp(), 0, 14, "-")

    # GRE.
    case("gre_ipv4", eth() / ip4() / GRE() / ip4() / tcp(), 0, 38)
    case("gre_ipv6", eth() / ip4() / GRE() / ip6() / tcp(), 0, 38)
    case("gre_ck_teb", eth() / ip4() / GRE(chksum_present=1, key_present=1, key=5, proto=0x6558) / inner4(), 46, 60)
    case("gre_teb_vlan", eth() / ip4() / GRE(proto=0x6558) /
         Ether(dst=MAC_B, src="02:00:00:00:00:03") / Dot1Q(vlan=10) / ip4() / tcp(), 38, 56)
    case("gre_mpls_ipv4", eth() / ip4() / GRE(proto=0x8847) / MPLS(label=16, s=1) / ip4() / tcp(), 0, 42)
    # tshark has no 802.1Q dissector behind GRE (nor a decode-as for one).
    case("gre_vlan_ipv4", eth() / ip4() / GRE(proto=0x8100) / Dot1Q(vlan=10) / ip4() / tcp(), 0, 42, "-")
    case("gre_ppp_ipv4", eth() / ip4() / GRE_PPTP(seqnum_present=1, call_id=1, sequence_number=1) /
         Raw(b"\xff\x03\x00\x21") / ip4() / tcp(), 0, 50)
    case("erspan1", eth() / ip4() / GRE(proto=0x88BE) / inner4(), 38, 52)
    case("erspan2", eth() / ip4() / GRE(seqnum_present=1, proto=0x88BE) / ERSPAN_II(ver=1, session_id=1) / inner4(),
         50, 64)
    case("erspan2_ipv6", eth() / ip6() / GRE(seqnum_present=1, proto=0x88BE) / ERSPAN_II(ver=1, session_id=1) /
         inner4(), 70, 84)
    case("erspan3", eth() / ip4() / GRE(seqnum_present=1, proto=0x22EB) / ERSPAN_III(session_id=1) / inner4(),
         54, 68)
    case("erspan3_platform", eth() / ip4() / GRE(seqnum_present=1, proto=0x22EB) / ERSPAN_III(session_id=1, o=1) /
         ERSPAN_PlatformSpecific(platf_id=3) / inner4(), 62, 76)

    # UDP tunnels.
    case("vxlan", eth() / ip4() / udp(4789) / VXLAN(vni=1) / inner4(), 50, 64)
    case("vxlan_ipv6", eth() / ip6() / udp(4789) / VXLAN(vni=1) / inner4(), 70, 84)
    case("vxlan_source_port_only", eth() / ip4() / udp(40000, sport=4789) / VXLAN(vni=1) / inner4(), 0, 14,
         tshark_opts=("--disable-protocol", "vxlan"))
    case("vxlan_ihl6", eth() / ip4(options=IPOption(b"\x01\x01\x01\x01")) / udp(4789) / VXLAN(vni=1) / inner4(),
         54, 68)
    case("vxlan_arp", eth() / ip4() / udp(4789) / VXLAN(vni=1) /
         Ether(dst=MAC_B, src="02:00:00:00:00:03") / ARP(hwsrc=MAC_A, psrc="192.0.2.1", pdst="192.0.2.2"),
         50, 50, "eth")
    # UDP-Lite shares the UDP header layout; its checksum is left as UDP's.
    case("udplite_vxlan", eth() / ip4(proto=136) / Raw(bytes(udp(4789) / VXLAN(vni=1) / inner4())), 50, 64)
    case("udp_unknown_port", eth() / ip4() / udp(9) / Raw(b"\x00" * 16), 0, 14)
    case("geneve", eth() / ip4() / udp(6081) / GENEVE(proto=0x6558, vni=1) / inner4(), 50, 64)
    case("geneve_options", eth() / ip4() / udp(6081) /
         GENEVE(proto=0x6558, vni=1, options=[GeneveOptions(classid=0x0102, type=0x80, data=b"\x00\x00\x00\x01")]) /
         inner4(), 58, 72)
    case("geneve_ipv4", eth() / ip4() / udp(6081) / GENEVE(proto=0x0800, vni=1) / ip4() / tcp(), 0, 50)
    case("geneve_mpls_ipv4", eth() / ip4() / udp(6081) / GENEVE(proto=0x8847, vni=1) / MPLS(label=16, s=1) /
         ip4() / tcp(), 0, 54)
    case("mpls_in_udp", eth() / ip4() / udp(6635) / MPLS(label=16, s=1) / ip4() / tcp(), 0, 46,
         tshark_opts=("-d", "udp.port==6635,mpls"))

    # Nesting.
    case("vxlan_in_vxlan", eth() / ip4() / udp(4789) / VXLAN(vni=1) /
         Ether(dst=MAC_B, src="02:00:00:00:00:03") / ip4() / udp(4789) / VXLAN(vni=2) / inner4(), 100, 114)
    case("gre_teb_in_vxlan", eth() / ip4() / udp(4789) / VXLAN(vni=1) /
         Ether(dst=MAC_B, src="02:00:00:00:00:03") / ip4() / GRE(proto=0x6558) / inner4(), 88, 102)
    case("geneve_in_gre", eth() / ip4() / GRE() / ip4() / udp(6081) / GENEVE(proto=0x6558, vni=1) / inner4(), 74, 88)
    case("qinq_vxlan_qinq", eth() / Dot1AD(vlan=100) / Dot1Q(vlan=10) / ip4() / udp(4789) / VXLAN(vni=1) /
         Ether(dst=MAC_B, src="02:00:00:00:00:03") / Dot1AD(vlan=200) / Dot1Q(vlan=20) / ip4() / tcp(), 58, 80)
    case("mpls_pw_cw_vxlan", eth() / MPLS(label=100, s=0) / MPLS(label=16, s=1) / Raw(b"\x00\x00\x00\x00") /
         Ether(dst=MAC_B, src="02:00:00:00:00:03") / ip4() / udp(4789) / VXLAN(vni=1) / inner4(), 76, 90,
         tshark_opts=("-d", "mpls.label==16,pwethcw"))
    case("pppoe_ipv6_erspan2", eth() / PPPoE(sessionid=1) / ppp(0x0057) / ip6() /
         GRE(seqnum_present=1, proto=0x88BE) / ERSPAN_II(ver=1, session_id=1) / inner4(), 78, 92)
    case("erspan2_vxlan_vlan", eth() / ip4() / GRE(seqnum_present=1, proto=0x88BE) / ERSPAN_II(ver=1, session_id=1) /
         Ether(dst=MAC_B, src="02:00:00:00:00:03") / ip4() / udp(4789) / VXLAN(vni=1) /
         Ether(dst=MAC_B, src="02:00:00:00:00:04") / Dot1Q(vlan=10) / ip4() / tcp(), 100, 118)
    case("ipip_mpls_in_udp_vxlan", eth() / ip4() / ip4() / udp(6635) / MPLS(label=16, s=1) / ip4() /
         udp(4789) / VXLAN(vni=1) / inner4(), 102, 116, tshark_opts=("-d", "udp.port==6635,mpls"))


def u16(b, i):
    return b[i] << 8 | b[i + 1]


def reference_walk(pkt, n):
    """The walk over pkt[:n]: (frame offset or None, stop offset)."""
    if n < 14:
        return None, 0
    st = {"frame": 0, "cur": 14, "net": 0}

    def fits(k):
        return st["cur"] + k <= n

    def stop():
        return st["frame"], st["cur"]

    def inner_eth(at):
        st["frame"] = at
        st["cur"] = at + 14
        return ethertype(u16(pkt, at + 12))

    def ethertype(t):
        while t in (0x8100, 0x88A8, 0x8926):
            k = 6 if t == 0x8926 else 4
            if not fits(k):
                return stop()
            t = u16(pkt, st["cur"] + k - 2)
            st["cur"] += k
        if t == 0x8864:
            if not fits(8):
                return stop()
            proto = u16(pkt, st["cur"] + 6)
            st["cur"] += 8
            return ppp_proto(proto)
        if t in (0x8847, 0x8848):
            return mpls()
        if t == 0x0800:
            return ipv4()
        if t == 0x86DD:
            return ipv6()
        st["cur"] = st["frame"]
        return stop()

    def ppp_proto(p):
        return {0x21: ipv4, 0x57: ipv6, 0x281: mpls, 0x283: mpls}.get(p, stop)()

    def mpls():
        while True:
            if not fits(4):
                return stop()
            entry = int.from_bytes(pkt[st["cur"]:st["cur"] + 4], "big")
            st["cur"] += 4
            if entry & 0x100:
                break
        label = entry >> 12
        if label == 0:
            return ipv4()
        if label == 2:
            return ipv6()
        if label == 13:
            return stop()
        if not fits(1):
            return stop()
        nib = pkt[st["cur"]] >> 4
        if nib == 4:
            return ipv4()
        if nib == 6:
            return ipv6()
        if nib == 0:
            if not fits(4):
                return stop()
            st["cur"] += 4
        if not fits(14):
            return stop()
        return inner_eth(st["cur"])

    def ipv4():
        if not fits(20):
            return stop()
        h = st["cur"]
        ihl = pkt[h] & 15
        if ihl <= 4:
            return stop()
        st["net"] = h
        st["cur"] = h + ihl * 4
        return ip_proto(pkt[h + 9])

    def ipv6():
        if not fits(40):
            return stop()
        h = st["cur"]
        st["net"] = h
        st["cur"] = h + 40
        nh = pkt[h + 6]
        if nh in (0, 60):
            if h + 42 > n:
                return stop()
            nh = pkt[h + 40]
            st["cur"] = h + 40 + (pkt[h + 41] + 1) * 8
        elif nh == 44:
            if h + 48 > n:
                return stop()
            nh = pkt[h + 40]
            st["cur"] = h + 48
        return ip_proto(nh)

    def ip_proto(p):
        if p == 4:
            return ipv4()
        if p == 41:
            return ipv6()
        if p == 137:
            return mpls()
        if p == 47:
            return gre()
        if p in (17, 136):
            return udp_step()
        st["cur"] = st["net"]
        return stop()

    def gre():
        if not fits(4):
            return stop()
        r = st["cur"]
        c, k, s, a = pkt[r] & 0x80, pkt[r] & 0x20, pkt[r] & 0x10, pkt[r + 1] & 0x80
        st["cur"] = r + 4 + sum(4 for f in (c, k, s, a) if f)
        t = u16(pkt, r + 2)
        if t == 0x6558:
            pass
        elif t == 0x880B:
            if not fits(4):
                return stop()
            proto = u16(pkt, st["cur"] + 2)
            st["cur"] += 4
            return ppp_proto(proto)
        elif t == 0x88BE:
            if s:
                if not fits(8):
                    return stop()
                st["cur"] += 8
        elif t == 0x22EB:
            if not fits(12):
                return stop()
            o = pkt[st["cur"] + 11] & 1
            st["cur"] += 12 + (8 if o else 0)
        else:
            return ethertype(t)
        if not fits(14):
            return stop()
        return inner_eth(st["cur"])

    def udp_step():
        if not fits(8):
            return stop()
        u = st["cur"]
        port = u16(pkt, u + 2)
        st["cur"] = u + 8
        if port == 4789:
            if not fits(8):
                return stop()
            st["cur"] = u + 16
            if not fits(14):
                return stop()
            return inner_eth(u + 16)
        if port == 6081:
            if not fits(8):
                return stop()
            g = u + 8
            st["cur"] = g + 8 + (pkt[g] & 0x3F) * 4
            t = u16(pkt, g + 2)
            if t != 0x6558:
                return ethertype(t)
            if not fits(14):
                return stop()
            return inner_eth(st["cur"])
        if port == 6635:
            return mpls()
        st["cur"] = st["net"]
        return stop()

    return ethertype(u16(pkt, 12))


def breakpoints(pkt):
    points, last = [], None
    for n in range(len(pkt) + 1):
        r = reference_walk(pkt, n)
        if n >= 14 and r != last:
            points.append("%d:%s:%d" % (n, "-" if r[0] is None else r[0], r[1]))
        last = r
    return ",".join(points)


def pdml_layers(pcap, opts):
    """[[(proto name, pos), ...] per packet] as tshark dissects them."""
    out = subprocess.run(["tshark", "-r", pcap, "-T", "pdml", *opts],
                         check=True, capture_output=True).stdout
    packets = []
    for packet in ET.fromstring(out).iter("packet"):
        packets.append([(p.get("name"), int(p.get("pos", "0"))) for p in packet.findall("proto")])
    return packets


def cross_check(pcap):
    by_opts = collections.defaultdict(list)
    for i, c in enumerate(CASES):
        by_opts[c.tshark_opts].append(i)
    failures = []
    for opts, indexes in by_opts.items():
        dissected = pdml_layers(pcap, opts)
        for i in indexes:
            c, layers = CASES[i], dissected[i]
            eths = [pos for name, pos in layers if name == "eth"]
            got = {"frame": eths[-1] if eths else None}
            if c.check == "ip":
                ips = [pos for name, pos in layers if name in ("ip", "ipv6")]
                got["stop"] = ips[-1] if ips else None
            elif c.check == "eth":
                got["stop"] = got["frame"]
            elif c.check.startswith("proto:"):
                got["stop"] = next((pos for name, pos in layers if name == c.check[6:]), None)
            else:
                got["stop"] = c.stop
            if (got["frame"], got["stop"]) != (c.frame, c.stop):
                failures.append("%s: table %d/%d, tshark %s/%s (%s)" % (
                    c.name, c.frame, c.stop, got["frame"], got["stop"],
                    " ".join("%s@%d" % layer for layer in layers)))
    return failures


def write_pcap(path, packets):
    """Classic pcap, microsecond stamps, Ethernet; the bytes exactly as built."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, p in enumerate(packets):
            f.write(struct.pack("<IIII", 1700000000 + i, 0, len(p), len(p)))
            f.write(p)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "data")
    os.makedirs(out_dir, exist_ok=True)
    build_cases()

    for c in CASES:
        got = reference_walk(c.pkt, len(c.pkt))
        if got != (c.frame, c.stop):
            sys.exit("%s: hand-written %d/%d, reference walk %s/%d" % (c.name, c.frame, c.stop, got[0], got[1]))

    pcap = os.path.join(out_dir, "encap.pcap")
    write_pcap(pcap, [c.pkt for c in CASES])

    failures = cross_check(pcap)
    if failures:
        sys.exit("tshark disagrees:\n" + "\n".join(failures))

    with open(os.path.join(out_dir, "encap_cases.tsv"), "w") as f:
        f.write("# name\tframe_offset\tstop_offset\ttshark_check\tbreakpoints\n")
        for c in CASES:
            f.write("%s\t%d\t%d\t%s\t%s\n" % (c.name, c.frame, c.stop, c.check, breakpoints(c.pkt)))


if __name__ == "__main__":
    main()
