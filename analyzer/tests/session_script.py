"""Reading back what the scripted hosts recorded and what the replay
printed: the two directions of a session script, their 3270 records, the
structured fields of a record, and byte strings as the debug lines render
them."""


def sides(path):
    """The bytes of each direction of a session script: "<" the host's,
    ">" the terminal's."""
    out = {"<": bytearray(), ">": bytearray()}
    for line in open(path):
        if line[:2] in ("< ", "> "):
            out[line[0]] += bytes.fromhex(line[2:])
    return {k: bytes(v) for k, v in out.items()}


def records(data):
    """Records cut at IAC EOR, IAC doubling undone, negotiation skipped."""
    out, cur, i = [], bytearray(), 0
    while i < len(data):
        if data[i] == 0xFF and i + 1 < len(data):
            op = data[i + 1]
            if op == 0xFF:
                cur.append(0xFF)
            elif op == 0xEF:
                out.append(bytes(cur))
                cur = bytearray()
            elif 0xFB <= op <= 0xFE:  # WILL/WONT/DO/DONT and their option
                i += 1
            elif op == 0xFA:  # a subnegotiation, up to its IAC SE
                i = data.index(b"\xff\xf0", i) + 2
                continue
            i += 2
            continue
        cur.append(data[i])
        i += 1
    return out


def structured_fields(message):
    """(type, body) of each structured field behind the first byte (the
    command or AID); two-byte types where the first byte says so."""
    out, pos = [], 1
    while pos < len(message):
        n = int.from_bytes(message[pos:pos + 2], "big")
        body = message[pos + 2:pos + n]
        two = body[0] in (0x81, 0x0F, 0x10)
        out.append((int.from_bytes(body[:2], "big") if two else body[0], body[2 if two else 1:]))
        pos += n
    return out


def unescape(text):
    """A byte string as the debug lines render it (b"..."), back to its
    bytes."""
    assert text.startswith('b"') and text.endswith('"'), text
    text = text[2:-1]
    out, i = bytearray(), 0
    while i < len(text):
        if text[i] == "\\":
            if text[i + 1] == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            out.append(ord(text[i + 1]))
            i += 2
            continue
        out.append(ord(text[i]))
        i += 1
    return bytes(out)
