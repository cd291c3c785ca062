"""A scripted TN3270E host on loopback for the fallback test: offers
TN3270E, rejects the terminal's device type, and once the terminal refuses
TN3270E greets it in plain text and goes on in TN3270 with one screen.
Prints its port, serves one connection, ends by itself."""
import socket
import sys
import time

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
EOR_CMD = 239
TN3270E, TTYPE, EOR, BINARY = 40, 24, 25, 0

srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
srv.settimeout(20)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
conn.settimeout(0.2)
buf = bytearray()
deadline = time.time() + 20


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
        buf.extend(data)
    del buf[: buf.index(pattern) + len(pattern)]


def send(*parts):
    conn.sendall(b"".join(bytes(p) if isinstance(p, list) else p for p in parts))


send([IAC, DO, TN3270E])
wait_for(bytes([IAC, WILL, TN3270E]))
send([IAC, SB, TN3270E, 8, 2, IAC, SE])  # SEND DEVICE-TYPE
wait_for(bytes([IAC, SB, TN3270E, 2, 7]))  # DEVICE-TYPE REQUEST
wait_for(bytes([IAC, SE]))
send([IAC, SB, TN3270E, 2, 6, 5, 4, IAC, SE])  # REJECT REASON INV-DEVICE-TYPE
wait_for(bytes([IAC, WONT, TN3270E]))
send([IAC, DONT, TN3270E], b"welcome\r\n", [IAC, DO, TTYPE])
wait_for(bytes([IAC, WILL, TTYPE]))
send([IAC, SB, TTYPE, 1, IAC, SE])
wait_for(bytes([IAC, SB, TTYPE, 0]))
wait_for(bytes([IAC, SE]))
send([IAC, DO, EOR, IAC, WILL, EOR, IAC, DO, BINARY, IAC, WILL, BINARY])
wait_for(bytes([IAC, WILL, BINARY]))
# Erase/Write, WCC, SBA row 1 column 1, "HELLO" in EBCDIC, end of record.
send([0xF5, 0xC3, 0x11, 0x40, 0x40, 0xC8, 0xC5, 0xD3, 0xD3, 0xD6, IAC, EOR_CMD])
time.sleep(1)
conn.close()
srv.close()
