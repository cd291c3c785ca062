"""What the scripted 3270 hosts of the tests share: one connection on a
loopback port (the port printed on stdout), the terminal's bytes not yet
matched, waiting for a pattern under one deadline, sending, the TN3270 and
TN3270E negotiations, and, given a path, the session written as a
telnet-replay hex script ("> " lines from the terminal, "< " lines from the
host, in the order they crossed the connection)."""
import socket
import sys
import time

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
EOR_CMD = 239
TN3270E, TTYPE, EOR, BINARY = 40, 24, 25, 0


class Host:
    def __init__(self, script_path=None, poll=0.2, seconds=20):
        self.script = open(script_path, "w") if script_path else None
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(1)
        self.srv.settimeout(seconds)
        print(self.srv.getsockname()[1], flush=True)
        self.conn, _ = self.srv.accept()
        self.conn.settimeout(poll)
        self.buf = bytearray()
        self.deadline = time.time() + seconds

    def note(self, side, data):
        if self.script and data:
            self.script.write(side + " " + data.hex(" ") + "\n")
            self.script.flush()

    def receive(self, what="the terminal"):
        """Reads what has arrived; an end of the connection ends the host."""
        try:
            data = self.conn.recv(4096)
        except socket.timeout:
            return
        if not data:
            sys.exit(f"connection closed while waiting for {what}")
        self.note(">", data)
        self.buf.extend(data)

    def wait_for(self, pattern):
        """Waits for `pattern` and drops everything up to its end."""
        while pattern not in self.buf:
            if time.time() > self.deadline:
                sys.exit(f"timed out waiting for {pattern!r}")
            self.receive(repr(pattern))
        del self.buf[: self.buf.index(pattern) + len(pattern)]

    def wait_records(self, n, what):
        """Waits until `n` records (IAC EOR) have arrived, then drops them."""
        while self.buf.count(bytes([IAC, EOR_CMD])) < n:
            if time.time() > self.deadline:
                sys.exit(f"timed out waiting for {what}")
            self.receive(what)
        self.buf.clear()

    def quiet(self, seconds):
        """Keeps reading for `seconds`."""
        end = time.time() + seconds
        while time.time() < end:
            self.receive()

    def drain(self):
        """Reads what the terminal still sends until it pauses or closes."""
        while True:
            try:
                data = self.conn.recv(4096)
            except socket.timeout:
                return
            if not data:
                return
            self.note(">", data)

    def send(self, *parts):
        data = b"".join(bytes(p) for p in parts)
        self.note("<", data)
        self.conn.sendall(data)

    def negotiate_tn3270(self):
        """TERMINAL-TYPE, then EOR and BINARY both ways."""
        self.send([IAC, DO, TTYPE])
        self.wait_for(bytes([IAC, WILL, TTYPE]))
        self.send([IAC, SB, TTYPE, 1, IAC, SE])
        self.wait_for(bytes([IAC, SB, TTYPE, 0]))
        self.wait_for(bytes([IAC, SE]))
        self.send([IAC, DO, EOR, IAC, WILL, EOR, IAC, DO, BINARY, IAC, WILL, BINARY])
        self.wait_for(bytes([IAC, WILL, BINARY]))

    def negotiate_tn3270e(self, device, lu):
        """TN3270E up to the terminal's FUNCTIONS REQUEST, the device type
        granted as `device` on `lu`; returns the functions it asked for. The
        caller answers with FUNCTIONS IS."""
        self.send([IAC, DO, TN3270E])
        self.wait_for(bytes([IAC, WILL, TN3270E]))
        self.send([IAC, SB, TN3270E, 8, 2, IAC, SE])  # SEND DEVICE-TYPE
        self.wait_for(bytes([IAC, SB, TN3270E, 2, 7]))  # DEVICE-TYPE REQUEST
        self.wait_for(bytes([IAC, SE]))
        self.send([IAC, SB, TN3270E, 2, 4], device, [1], lu, [IAC, SE])  # DEVICE-TYPE IS, CONNECT
        self.wait_for(bytes([IAC, SB, TN3270E, 3, 7]))  # FUNCTIONS REQUEST
        while bytes([IAC, SE]) not in self.buf:
            if time.time() > self.deadline:
                sys.exit("timed out waiting for the FUNCTIONS REQUEST")
            self.receive("the FUNCTIONS REQUEST")
        asked = bytes(self.buf[: self.buf.index(bytes([IAC, SE]))])
        self.wait_for(bytes([IAC, SE]))
        return asked

    def close(self):
        self.conn.close()
        self.srv.close()
        if self.script:
            self.script.close()
