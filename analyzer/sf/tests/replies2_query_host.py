"""A scripted 3270 host on loopback that asks a terminal for its query
replies. It negotiates plain TN3270 (TERMINAL-TYPE, EOR, BINARY), sends
Write Structured Field with Read Partition Query, waits for the terminal's
answer (AID 0x88) and closes. Argument: the file to write the session to,
as a telnet-replay hex script ("> " lines from the terminal, "< " lines
from the host, in the order they crossed the connection). Prints its port,
serves one connection, ends by itself."""
import socket
import sys
import time

IAC, SB, SE, WILL, DO = 255, 250, 240, 251, 253
EOR_CMD = 239
TTYPE, EOR, BINARY = 24, 25, 0

script = open(sys.argv[1], "w")
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
srv.settimeout(20)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
conn.settimeout(0.2)
buf = bytearray()
deadline = time.time() + 20


def note(side, data):
    if data:
        script.write(side + " " + data.hex(" ") + "\n")
        script.flush()


def wait_for(pattern):
    while pattern not in buf:
        if time.time() > deadline:
            sys.exit(f"timed out waiting for {pattern!r}")
        try:
            data = conn.recv(4096)
        except socket.timeout:
            continue
        if not data:
            sys.exit(f"connection closed while waiting for {pattern!r}")
        note(">", data)
        buf.extend(data)
    del buf[: buf.index(pattern) + len(pattern)]


def send(*parts):
    data = b"".join(bytes(p) for p in parts)
    note("<", data)
    conn.sendall(data)


send([IAC, DO, TTYPE])
wait_for(bytes([IAC, WILL, TTYPE]))
send([IAC, SB, TTYPE, 1, IAC, SE])
wait_for(bytes([IAC, SB, TTYPE, 0]))
wait_for(bytes([IAC, SE]))
send([IAC, DO, EOR, IAC, WILL, EOR, IAC, DO, BINARY, IAC, WILL, BINARY])
wait_for(bytes([IAC, WILL, BINARY]))
time.sleep(0.3)

# Write Structured Field: Read Partition Query.
send([0xF3, 0x00, 0x05, 0x01, 0xFF, 0xFF, 0x02, IAC, EOR_CMD])  # partition 0xFF, doubled
wait_for(bytes([0x88]))
wait_for(bytes([IAC, EOR_CMD]))
time.sleep(0.3)
# Whatever else arrived before the close belongs to the session too.
try:
    while True:
        data = conn.recv(4096)
        if not data:
            break
        note(">", data)
except socket.timeout:
    pass
conn.close()
srv.close()
script.close()
