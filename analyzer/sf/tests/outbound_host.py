"""A scripted 3270 host on loopback that sends a terminal the host-to-terminal
structured fields, one Write Structured Field record each (one record carries
two): Read Partition (Query, Query List, Read Buffer, Read Modified and Read
Modified All), Erase/Reset, Set Reply Mode,
Create Partition, Outbound 3270DS with its orders, Load Programmed Symbols,
Set Window Origin, Activate/Destroy/Reset Partition and SCS Data.

Arguments: "tn3270" (TERMINAL-TYPE, EOR, BINARY) or "tn3270e" (DEVICE-TYPE
and FUNCTIONS with RESPONSES, every record asking for a response), and the
file to write the session to, as a telnet-replay hex script ("> " lines from
the terminal, "< " lines from the host, in the order they crossed). Prints
its port, serves one connection, ends by itself. The last record is a Read
Partition Query List: its answer shows that the terminal has read all the
others."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from scripted_host import EOR_CMD, IAC, SB, SE, TN3270E, Host  # noqa: E402


def sf(sf_id, *body):
    data = bytes(sf_id) + bytes(b for part in body for b in part)
    return (len(data) + 2).to_bytes(2, "big") + data


def u16(*values):
    return b"".join(v.to_bytes(2, "big") for v in values)


# Outbound 3270DS order lists: SBA, SF, character data, SFE, SA, IC.
HELLO = [0x11, 0xC1, 0x50, 0x1D, 0x60, 0xC8, 0xC5, 0xD3, 0xD3, 0xD6,  # SBA(2,1) SF(protected) HELLO
         0x29, 0x02, 0xC0, 0x60, 0x42, 0xF2, 0xC1, 0xC2,  # SFE(3270 protected, red) AB
         0x28, 0x42, 0xF4, 0xC3,  # SA(green) C
         0x11, 0xC2, 0x60, 0x1D, 0x40, 0x13]  # SBA(3,1) SF(unprotected) IC
CORNER = [0x11, 0x5D, 0x7E, 0xE7, 0x13]  # SBA(24,79) X IC

RECORDS = [
    [sf([0x01], [0xFF, 0x02])],  # Read Partition Query
    [sf([0x03], [0x00])],  # Erase/Reset, default size
    [sf([0x09], [0x00, 0x00])],  # Set Reply Mode: field
    [sf([0x09], [0x00, 0x02, 0x41, 0x42])],  # Set Reply Mode: character, highlighting and colour
    [sf([0x0C], [0x00, 0x00, 0x00], u16(24, 80, 1, 2, 20, 70, 3, 4, 5, 0, 9, 12))],  # Create Partition
    [sf([0x40], [0x00, 0xF5, 0xC3], HELLO)],  # Outbound 3270DS: Erase/Write
    [sf([0x03], [0x80]), sf([0x40], [0x00, 0x7E, 0x42], CORNER)],  # Erase/Reset alternate + Erase/Write Alternate
    [sf([0x40], [0x00, 0xF1, 0x01], [0x11, 0xC1, 0x5A, 0xC1, 0xC2])],  # Write
    [sf([0x40], [0x00, 0x6F])],  # Erase All Unprotected: no write control character
    [sf([0x06], [0x00, 0x01, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00],
        [0x81] * 9)],  # Load Programmed Symbols
    [sf([0x0B], [0x00], u16(1, 2))],  # Set Window Origin
    [sf([0x0E], [0x00])],  # Activate Partition
    [sf([0x0D], [0x01])],  # Destroy Partition
    [sf([0x00], [0x00])],  # Reset Partition
    [sf([0x41], [0x00, 0xC8, 0xC9, 0x15])],  # SCS Data
    [sf([0x01], [0xFF, 0x03, 0x80])],  # Read Partition Query List: all
    [sf([0x01], [0xFF, 0x03, 0x40, 0x81])],  # Read Partition Query List: equivalent and list
    [sf([0x01], [0x00, 0xF2])],  # Read Partition Read Buffer
    [sf([0x01], [0x00, 0xF6])],  # Read Partition Read Modified
    [sf([0x01], [0x00, 0x6E])],  # Read Partition Read Modified All
    [sf([0x01], [0xFF, 0x03, 0x00, 0x81, 0x86, 0x87])],  # Read Partition Query List: list
]

mode = sys.argv[1]
host = Host(sys.argv[2], poll=0.05)
buf, wait_for, send, receive, quiet = host.buf, host.wait_for, host.send, host.receive, host.quiet
deadline = host.deadline

if mode == "tn3270e":
    asked = host.negotiate_tn3270e(b"IBM-3278-2-E", b"LU01")
    if 2 not in asked:
        sys.exit("the terminal did not ask for RESPONSES")
    send([IAC, SB, TN3270E, 3, 4, 2, IAC, SE])  # FUNCTIONS IS RESPONSES
else:
    host.negotiate_tn3270()
time.sleep(0.3)

for seq, fields in enumerate(RECORDS):
    message = bytes([0xF3]) + b"".join(fields)
    if mode == "tn3270e":
        message = bytes([0, 0, 2, seq >> 8, seq & 0xFF]) + message  # 3270-DATA, ALWAYS-RESPONSE
    send(message.replace(b"\xff", b"\xff\xff"), [IAC, EOR_CMD])
    # What the terminal answers: its query replies (AID 0x88) or its buffer
    # to a Read Partition, in TN3270E also a response header; each a record
    # of its own.
    answers = (fields[0][2] == 0x01) + (mode == "tn3270e")
    if answers:
        while buf.count(bytes([IAC, EOR_CMD])) < answers:
            if time.time() > deadline:
                sys.exit(f"timed out waiting for the answer to record {seq}")
            receive()
        buf.clear()
    else:
        quiet(0.15)
quiet(0.2)
host.close()
