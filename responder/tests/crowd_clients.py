#!/usr/bin/env python3
"""A crowd on 127.0.0.1:PORT: SILENT connections that send nothing, then
RECONNECTING clients that each send part of a request head (with SEND
"nothing", nothing at all) and connect again as soon as the server closes
them. Prints "ready" once they are all in place, goes on for SECONDS, then
prints "silent closed N" (those the server has closed) and "reconnected N"
and ends.

    crowd_clients.py PORT SILENT RECONNECTING SECONDS [SEND]
"""
import errno
import resource
import selectors
import socket
import sys
import time

PART = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "


def main():
    port, silent_n, crowd_n = (int(a) for a in sys.argv[1:4])
    seconds = float(sys.argv[4])
    part = b"" if sys.argv[5:6] == ["nothing"] else PART
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    silent = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(silent_n)]
    sel = selectors.DefaultSelector()
    waits = reconnected = 0

    def connect():
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            if s.connect_ex(("127.0.0.1", port)) in (0, errno.EINPROGRESS):
                sel.register(s, selectors.EVENT_WRITE, "connecting")
                return
            s.close()
            time.sleep(0.001)

    def handle(key):
        nonlocal waits, reconnected
        s = key.fileobj
        if key.data == "connecting":
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                try:
                    if part:
                        s.send(part)
                    sel.modify(s, selectors.EVENT_READ, "waiting")
                    waits += 1
                    return
                except OSError:
                    pass
        else:
            try:
                if s.recv(256):
                    return
            except BlockingIOError:
                return
            except OSError:
                pass
            reconnected += 1
        sel.unregister(s)
        s.close()
        connect()

    for _ in range(crowd_n):
        connect()
    while waits < crowd_n:
        for key, _ in sel.select(1):
            handle(key)
    print("ready", flush=True)
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        for key, _ in sel.select(0.05):
            handle(key)

    closed = 0
    for s in silent:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    print(f"silent closed {closed}", flush=True)
    print(f"reconnected {reconnected}", flush=True)


if __name__ == "__main__":
    main()
