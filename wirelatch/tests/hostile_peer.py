"""A peer that is not a Broker: it opens one connection to the endpoint and
sends raw frames of the peer protocol, optionally over TLS.

Usage: hostile_peer.py PORT TLS SEND [CERT KEY]

  TLS   "none" (plain TCP), "anon" (anonymous ciphers, as Broker's anonymous
        TLS uses), "nocert" (ordinary ciphers, no client certificate),
        "cert" (the client certificate CERT with its key KEY), "trickle"
        (the same, every handshake byte sent in pieces of a few bytes),
        "hello" (the first message of a TLS handshake, then no more of it)
        or "parthello" (the first 100 bytes of that message, then no more)
  SEND  what to send once connected:
          greeting   nothing; wait for the endpoint's own first bytes
          silent     nothing; wait up to 30 s for the endpoint to end the
                     connection
          crash      a server handshake header with no payload and non-zero
                     operation data
          huge       a client handshake header announcing 0xFFFFFFFF payload
                     bytes, then nothing
          half       the first 3 bytes of a header
          random     100 random bytes, then more random bytes for as long as
                     the endpoint takes them (up to 30 s)
          tlsjunk    the same, beginning with the byte of a TLS handshake
                     record

Prints one line per step and ends by itself within a few seconds (within 30
with "silent", "random" and "tlsjunk"):
  "hello N" (the bytes of the first message) or "tls ok" or
  "tls refused: REASON" (TLS only), "sent N",
  then "greeting N" (bytes the endpoint sent first), "closed" (the endpoint
  ended the connection, also by a TLS alert: "closed: REASON") or "open"
  (nothing happened before the deadline).
"""
import os
import socket
import ssl
import struct
import sys
import time

FRAMES = {
    "greeting": b"",
    "silent": b"",
    "crash": struct.pack(">BBBBIQQQ", 0, 0, 0, 0, 0, 0x1234, 0, 0),
    "huge": struct.pack(">BBBBIQQQ", 1, 0, 0, 0, 0xFFFFFFFF, 1, 0, 0),
    "half": b"\x01\x00\x00",
    "random": os.urandom(100),
    "tlsjunk": b"\x16" + os.urandom(99),
}
# Sends that go on with more of the same and wait up to 30 s.
ENDLESS = ("random", "tlsjunk")


class Trickled:
    """A TLS client whose records go out a few bytes at a time."""

    PIECE = 7

    def __init__(self, conn, ctx):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = conn
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing)
        while True:
            try:
                self.tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            self._flush()
            if done:
                return
            self._fill()

    def _flush(self):
        data = self.outgoing.read()
        for i in range(0, len(data), self.PIECE):
            self.conn.sendall(data[i:i + self.PIECE])
            time.sleep(0.001)

    def _fill(self):
        chunk = self.conn.recv(65536)
        if not chunk:
            raise ssl.SSLError("the endpoint closed the connection")
        self.incoming.write(chunk)

    def settimeout(self, t):
        self.conn.settimeout(t)

    def sendall(self, data):
        if data:
            self.tls.write(data)
            self._flush()

    def recv(self, n):
        while True:
            try:
                return self.tls.read(n)
            except ssl.SSLWantReadError:
                self._fill()


def say(line):
    print(line, flush=True)


def main():
    port, mode, send = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    if mode in ("hello", "parthello"):
        # The client's first flight, made without a socket so that nothing
        # follows it.
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing)
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = outgoing.read()
        if mode == "parthello":
            hello = hello[:100]
        conn.sendall(hello)
        say("hello %d" % len(hello))
    elif mode != "none":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if mode == "anon":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            ctx.set_ciphers("aNULL:@SECLEVEL=0")
        elif mode in ("cert", "trickle"):
            ctx.load_cert_chain(sys.argv[4], sys.argv[5])
        try:
            conn = Trickled(conn, ctx) if mode == "trickle" else ctx.wrap_socket(conn)
        except (ssl.SSLError, OSError) as e:
            say("tls refused: " + str(e))
            return 0
        say("tls ok")
    data = FRAMES[send]
    try:
        conn.sendall(data)
    except (ssl.SSLError, OSError) as e:
        say("closed: " + str(e))
        return 0
    say("sent %d" % len(data))
    # The endpoint greets every new connection with its own handshake; a
    # refused peer sees the connection end instead.
    deadline = time.monotonic() + (30 if send == "silent" or send in ENDLESS else 3)
    got = 0
    more = os.urandom(4096) if send in ENDLESS else b""
    while time.monotonic() < deadline:
        conn.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            if more:
                # Another piece each turn, while the endpoint takes them.
                conn.settimeout(0)
                try:
                    conn.send(more)
                except BlockingIOError:
                    pass
                conn.settimeout(0.05)
            chunk = conn.recv(4096)
        except socket.timeout:
            if more:
                continue
            break
        except (ssl.SSLError, OSError) as e:
            say("closed: " + str(e))
            return 0
        if not chunk:
            say("closed")
            return 0
        got += len(chunk)
        if send == "greeting":
            break
    say("greeting %d" % got if got else "open")
    return 0


if __name__ == "__main__":
    sys.exit(main())
