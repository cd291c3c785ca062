"""The TCP segments of a capture that a real-session test made (classic
pcap of Ethernet frames, IPv4), to edit and write again: sequence and
acknowledgement numbers, flags, payloads, times. Lengths and checksums are
made anew on writing, so every tool reads the result as a capture of its
own."""
import struct

FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


class Segment:
    """One Ethernet IPv4 TCP frame of the capture, its fields open to edit."""

    def __init__(self, record, endian):
        self.endian = endian
        self.sec, self.usec = struct.unpack(endian + "II", record[:8])
        frame = record[16:]
        ip = 14
        ihl = (frame[ip] & 15) * 4
        total = struct.unpack(">H", frame[ip + 2:ip + 4])[0]
        tcp = ip + ihl
        off = (frame[tcp + 12] >> 4) * 4
        self.link = bytes(frame[:ip])
        self.ip = bytearray(frame[ip:tcp])
        self.sport, self.dport, self.seq, self.ack = struct.unpack(">HHII", frame[tcp:tcp + 12])
        self.flags = frame[tcp + 13]
        self.window = struct.unpack(">H", frame[tcp + 14:tcp + 16])[0]
        self.options = bytes(frame[tcp + 20:tcp + off])
        self.payload = bytes(frame[tcp + off:ip + total])

    @property
    def time(self):
        return self.sec + self.usec / 1e6

    @time.setter
    def time(self, t):
        self.sec, self.usec = int(t), round((t - int(t)) * 1e6)
        if self.usec >= 1000000:
            self.sec, self.usec = self.sec + 1, self.usec - 1000000

    def copy(self):
        c = Segment.__new__(Segment)
        c.__dict__.update(self.__dict__)
        c.ip = bytearray(self.ip)
        return c

    def record(self):
        tcp = struct.pack(">HHIIBBHHH", self.sport, self.dport, self.seq % 2**32, self.ack % 2**32,
                          (20 + len(self.options)) // 4 << 4, self.flags, self.window, 0, 0) + self.options
        ip = bytearray(self.ip)
        struct.pack_into(">H", ip, 2, len(ip) + len(tcp) + len(self.payload))
        struct.pack_into(">H", ip, 10, 0)
        struct.pack_into(">H", ip, 10, checksum(bytes(ip)))
        pseudo = bytes(ip[12:20]) + struct.pack(">BBH", 0, 6, len(tcp) + len(self.payload))
        tcp = bytearray(tcp)
        struct.pack_into(">H", tcp, 16, checksum(pseudo + bytes(tcp) + self.payload))
        frame = self.link + bytes(ip) + bytes(tcp) + self.payload
        return struct.pack(self.endian + "IIII", self.sec, self.usec, len(frame), len(frame)) + frame

    def has(self, flags):
        return self.flags & flags == flags


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f">{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def read(path):
    """The file header and the segments of the capture at `path`."""
    data = open(path, "rb").read()
    if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif data[:4] in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        raise SystemExit(f"{path}: not a pcap file")
    if struct.unpack(endian + "I", data[20:24])[0] != 1:
        raise SystemExit(f"{path}: not an Ethernet capture")
    segments, at = [], 24
    while at + 16 <= len(data):
        caplen = struct.unpack(endian + "I", data[at + 8:at + 12])[0]
        segments.append(Segment(data[at:at + 16 + caplen], endian))
        at += 16 + caplen
    return data[:24], segments


def write(path, header, segments):
    with open(path, "wb") as f:
        f.write(header + b"".join(s.record() for s in segments))
