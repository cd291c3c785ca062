"""A scripted TN3270E host on loopback for the fallback test: offers
TN3270E, rejects the terminal's device type, and once the terminal refuses
TN3270E greets it in plain text, before and after its own DONT TN3270E,
and goes on in TN3270 with one screen.
Prints its port, serves one connection, ends by itself."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_host import DO, DONT, EOR_CMD, IAC, SB, SE, TN3270E, WILL, WONT, Host  # noqa: E402

host = Host()
wait_for, send = host.wait_for, host.send

send([IAC, DO, TN3270E])
wait_for(bytes([IAC, WILL, TN3270E]))
send([IAC, SB, TN3270E, 8, 2, IAC, SE])  # SEND DEVICE-TYPE
wait_for(bytes([IAC, SB, TN3270E, 2, 7]))  # DEVICE-TYPE REQUEST
wait_for(bytes([IAC, SE]))
send([IAC, SB, TN3270E, 2, 6, 5, 4, IAC, SE])  # REJECT REASON INV-DEVICE-TYPE
wait_for(bytes([IAC, WONT, TN3270E]))
# The greeting goes straight behind the refusal, before the host's own
# DONT: the host's block after its reject waits for it across the
# terminal's WONT.
send(b"welcome\r\n", [IAC, DONT, TN3270E], b"plain again\r\n")
host.negotiate_tn3270()
# Erase/Write, WCC, SBA row 1 column 1, "HELLO" in EBCDIC, end of record.
send([0xF5, 0xC3, 0x11, 0x40, 0x40, 0xC8, 0xC5, 0xD3, 0xD3, 0xD6, IAC, EOR_CMD])
time.sleep(1)
host.close()
