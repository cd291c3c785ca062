"""A peer that is not a Broker: it opens one connection to the endpoint and
sends raw frames of the peer protocol, optionally over TLS.

Usage: hostile_peer.py PORT TLS SEND [CERT KEY]

  TLS   "none" (plain TCP), "anon" (anonymous ciphers, as Broker's anonymous
        TLS uses), "nocert" (ordinary ciphers, no client certificate),
        "cert" (the client certificate CERT with its key KEY) or "hello"
        (the first message of a TLS handshake, then no more of it)
  SEND  what to send once connected:
          greeting   nothing; wait for the endpoint's own first bytes
          silent     nothing; wait up to 30 s for the endpoint to end the
                     connection
          crash      a server handshake header with no payload and non-zero
                     operation data
          huge       a client handshake header announcing 0xFFFFFFFF payload
                     bytes, then nothing
          half       the first 3 bytes of a header

Prints one line per step and ends by itself within a few seconds (within 30
with "silent"):
  "hello N" (the bytes of the first message) or "tls ok" or
  "tls refused: REASON" (TLS only), "sent N",
  then "greeting N" (bytes the endpoint sent first), "closed" (the endpoint
  ended the connection, also by a TLS alert: "closed: REASON") or "open"
  (nothing happened before the deadline).
"""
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
}


def say(line):
    print(line, flush=True)


def main():
    port, mode, send = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    if mode == "hello":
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
        conn.sendall(hello)
        say("hello %d" % len(hello))
    elif mode != "none":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if mode == "anon":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            ctx.set_ciphers("aNULL:@SECLEVEL=0")
        elif mode == "cert":
            ctx.load_cert_chain(sys.argv[4], sys.argv[5])
        try:
            conn = ctx.wrap_socket(conn)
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
    deadline = time.monotonic() + (30 if send == "silent" else 3)
    got = 0
    while time.monotonic() < deadline:
        conn.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = conn.recv(4096)
        except socket.timeout:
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
