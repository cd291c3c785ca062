#!/usr/bin/env python3
"""Clients that never finish a request head on 127.0.0.1:PORT: HALF that send
half of one and TRICKLE that add one byte every half second. Prints "ready"
once all are connected and "closed N" each time the server has closed
another; ends once the server has closed them all.

    slow_clients.py PORT HALF TRICKLE
"""
import select
import socket
import sys


def main():
    port, half, trickle = (int(a) for a in sys.argv[1:4])
    part = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "
    # The trickling ones first: a server that serves connections in order of
    # arrival then has them in hand.
    trickling, waiting = [], []
    for i in range(trickle + half):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(part)
        s.setblocking(False)
        (trickling if i < trickle else waiting).append(s)
    print("ready", flush=True)
    open_ = set(trickling + waiting)
    closed = 0

    def drop(s):
        nonlocal closed
        open_.discard(s)
        s.close()
        closed += 1
        print(f"closed {closed}", flush=True)

    while open_:
        readable, _, _ = select.select(list(open_), [], [], 0.5)
        for s in readable:
            try:
                if s.recv(1):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            drop(s)
        for s in [s for s in trickling if s in open_]:
            try:
                s.send(b"a")
            except BlockingIOError:
                pass
            except OSError:
                drop(s)


if __name__ == "__main__":
    main()
