"""A scripted 3270 host on loopback for the real-terminal test. Argument:
"tn3270" (TERMINAL-TYPE, EOR, BINARY), "refuse" (as "tn3270", then TN3270E
offered and, once the terminal agrees, refused), "tn3270e" (DEVICE-TYPE,
FUNCTIONS) or "printer" (TN3270E with a printer: SCS data, then Read
Partition Query and SCS Data in structured fields, each answered by a
response).
It asks the terminal for its query replies with Read Partition Query, sends
one screen built from every order the terminal draws (SBA, SF, SFE, SA, RA,
EUA, GE, IC), and waits for the terminal's Enter. Prints its port, serves
one connection, ends by itself."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_host import DO, DONT, EOR_CMD, IAC, SB, SE, TN3270E, WILL, WONT, Host  # noqa: E402

mode = sys.argv[1]
host = Host()
wait_for, send = host.wait_for, host.send
seq = 0


def record(message):
    """One 3270 record: IAC doubled, behind a TN3270E header in that mode."""
    global seq
    if mode == "tn3270e":
        message = bytes([0, 0, 0, seq >> 8, seq & 0xFF]) + bytes(message)
        seq += 1
    send(bytes(message).replace(b"\xff", b"\xff\xff"), [IAC, EOR_CMD])


if mode == "printer":
    asked = host.negotiate_tn3270e(b"IBM-3287-1", b"PRT01")
    # Grant RESPONSES and SCS-CTL-CODES where asked, so every SCS record
    # is answered.
    send([IAC, SB, TN3270E, 3, 4], bytes(f for f in asked if f in (2, 3)), [IAC, SE])
    time.sleep(0.3)
    # SCS data, ALWAYS-RESPONSE: "HELLO", new line, "PRINTER", form feed.
    for n, text in enumerate(([0xC8, 0xC5, 0xD3, 0xD3, 0xD6, 0x15], [0xD7, 0xD9, 0xC9, 0xD5, 0xE3, 0xC5, 0xD9, 0x0C])):
        send(bytes([1, 0, 2, 0, n] + text).replace(b"\xff", b"\xff\xff"), [IAC, EOR_CMD])
        wait_for(bytes([2, 0]))  # the response header
        wait_for(bytes([IAC, EOR_CMD]))
    # 3270 data, ALWAYS-RESPONSE: Write Structured Field with Read Partition
    # Query, answered by a response and the query replies, two records in
    # either order; then SCS Data ("SFDATA", new line) for partition 0.
    send(bytes([0, 0, 2, 0, 2, 0xF3, 0x00, 0x05, 0x01, 0xFF, 0x02]).replace(b"\xff", b"\xff\xff"), [IAC, EOR_CMD])
    host.wait_records(2, "the query replies")
    send(bytes([0, 0, 2, 0, 3, 0xF3, 0x00, 0x0B, 0x41, 0x00, 0xE2, 0xC6, 0xC4, 0xC1, 0xE3, 0xC1, 0x15]),
         [IAC, EOR_CMD])
    wait_for(bytes([2, 0]))
    wait_for(bytes([IAC, EOR_CMD]))
    send(bytes([8, 0, 0, 0, 4]), [IAC, EOR_CMD])  # PRINT-EOJ
    time.sleep(0.5)
    host.close()
    sys.exit(0)

if mode == "tn3270e":
    host.negotiate_tn3270e(b"IBM-3278-2-E", b"LU01")
    send([IAC, SB, TN3270E, 3, 4, IAC, SE])  # FUNCTIONS IS, none
else:
    host.negotiate_tn3270()
    if mode == "refuse":
        # The terminal agrees to TN3270E, the host takes it back, and once
        # the terminal has acknowledged that with WONT TN3270E, the records
        # follow in plain TN3270 at once.
        send([IAC, DO, TN3270E])
        wait_for(bytes([IAC, WILL, TN3270E]))
        send([IAC, DONT, TN3270E])
        wait_for(bytes([IAC, WONT, TN3270E]))
time.sleep(0.3)

# Write Structured Field: Read Partition Query; the terminal answers with
# its query replies (AID 0x88).
record([0xF3, 0x00, 0x05, 0x01, 0xFF, 0x02])
wait_for(bytes([0x88]))
wait_for(bytes([IAC, EOR_CMD]))

# Erase/Write: "HELLO" in a protected field, a coloured field by SFE, SA,
# a repeated character up to row 9, EUA, a graphic escape, then an
# unprotected input field on row 2 with the cursor in it.
screen = [0xF5, 0xC3, 0x11, 0x40, 0x40, 0x1D, 0x60, 0xC8, 0xC5, 0xD3, 0xD3, 0xD6,
          0x29, 0x02, 0xC0, 0x60, 0x42, 0xF2, 0xC1, 0xC2,
          0x28, 0x42, 0xF4, 0xC3, 0x28, 0x00, 0x00,
          0x11, 0x4A, 0x40, 0x3C, 0x4B, 0x40, 0x5C,
          0x12, 0x4C, 0x60, 0x08, 0xAD,
          0x11, 0xC1, 0x50, 0x1D, 0x40, 0x13, 0x11, 0xC1, 0x60, 0x1D, 0x60]
record(screen)
wait_for(bytes([0x7D]))  # Enter
wait_for(bytes([IAC, EOR_CMD]))
time.sleep(0.5)
host.close()
