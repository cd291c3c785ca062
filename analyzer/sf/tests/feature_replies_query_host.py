"""A scripted 3270 host on loopback that asks a terminal for its query
replies. It negotiates plain TN3270 (TERMINAL-TYPE, EOR, BINARY), sends
Write Structured Field with Read Partition Query, waits for the terminal's
answer (AID 0x88) and closes. Argument: the file to write the session to,
as a telnet-replay hex script ("> " lines from the terminal, "< " lines
from the host, in the order they crossed the connection). Prints its port,
serves one connection, ends by itself."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from scripted_host import EOR_CMD, IAC, Host  # noqa: E402

host = Host(sys.argv[1])
wait_for, send = host.wait_for, host.send

host.negotiate_tn3270()
time.sleep(0.3)

# Write Structured Field: Read Partition Query.
send([0xF3, 0x00, 0x05, 0x01, 0xFF, 0xFF, 0x02, IAC, EOR_CMD])  # partition 0xFF, doubled
wait_for(bytes([0x88]))
wait_for(bytes([IAC, EOR_CMD]))
time.sleep(0.3)
# Whatever else arrived before the close belongs to the session too.
host.drain()
host.close()
