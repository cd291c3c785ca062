"""Whether a loopback capture holds every segment of its TCP connections.

    capture_holes.py PCAP

Prints each hole and exits 1 when a direction's segment starts past the
bytes captured before it, or the other side acknowledges bytes that no
captured segment carried. tcpdump's count of dropped packets cannot tell:
it also counts other connections' packets, taken before its filter was in
place."""
import struct
import sys


def packets(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        end = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        end = ">"
    else:
        sys.exit(f"{path}: not a pcap file")
    link = struct.unpack(end + "I", data[20:24])[0]
    if link != 1:
        sys.exit(f"{path}: link type {link}, not Ethernet")
    at = 24
    while at + 16 <= len(data):
        caplen, wirelen = struct.unpack(end + "II", data[at + 8:at + 16])
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if caplen < wirelen:
            sys.exit(f"{path}: a frame cut to {caplen} of {wirelen} bytes")
        if len(frame) < 14 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 15) * 4
        if ip[9] != 6:
            continue
        total = struct.unpack(">H", ip[2:4])[0]
        tcp = ip[ihl:total]
        sport, dport, seq, ack = struct.unpack(">HHII", tcp[:12])
        off = (tcp[12] >> 4) * 4
        flags = tcp[13]
        yield (ip[12:16], sport, ip[16:20], dport), seq, ack, flags, len(tcp) - off


def after(a, b):
    """Whether sequence number a lies past b."""
    return 0 < (a - b) % 2**32 < 2**31


def main():
    path = sys.argv[1]
    nxt = {}  # direction -> the sequence number after its captured bytes
    holes = []
    for n, (key, seq, ack, flags, length) in enumerate(packets(path), 1):
        syn, fin, rst, has_ack = flags & 2, flags & 1, flags & 4, flags & 16
        back = (key[2], key[3], key[0], key[1])
        if syn:
            nxt[key] = (seq + 1) % 2**32
        elif key not in nxt:
            nxt[key] = seq
        elif after(seq, nxt[key]) and not rst:
            holes.append(f"packet {n}: {key[1]} -> {key[3]} starts {(seq - nxt[key]) % 2**32} bytes "
                         "past what was captured")
        end = (seq + (1 if syn else 0) + length + (1 if fin else 0)) % 2**32
        if after(end, nxt[key]):
            nxt[key] = end
        if has_ack and back in nxt and after(ack, nxt[back]):
            holes.append(f"packet {n}: {key[1]} -> {key[3]} acknowledges {(ack - nxt[back]) % 2**32} "
                         "bytes that no captured segment carried")
            nxt[back] = ack
    for h in holes:
        print(h)
    sys.exit(1 if holes else 0)


if __name__ == "__main__":
    main()
