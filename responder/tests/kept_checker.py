#!/usr/bin/env python3
"""A health checker that keeps its connection to 127.0.0.1:PORT alive
between checks, as load balancers do: CHECKS requests on one connection,
one every EVERY seconds, each answer awaited until it comes or the server
closes the connection. Prints "answered N" (204s on that one connection)
and a line for each check that failed; exits 0 when every one was answered.

    kept_checker.py PORT CHECKS EVERY
"""
import socket
import sys
import time

REQUEST = b"GET /kept HTTP/1.1\r\nHost: x\r\n\r\n"


def answer(s):
    """The status line of the next answer's head, or why there was none."""
    got = b""
    while b"\r\n\r\n" not in got:
        try:
            part = s.recv(4096)
        except OSError as e:
            return f"failed: {e}"
        if not part:
            return "closed by the server"
        got += part
    return got.split(b"\r\n", 1)[0].decode(errors="replace")


def main():
    port, checks = int(sys.argv[1]), int(sys.argv[2])
    every = float(sys.argv[3])
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.settimeout(None)
    answered = 0
    for i in range(checks):
        if i:
            time.sleep(every)
        try:
            s.sendall(REQUEST)
            status = answer(s)
        except OSError as e:
            status = f"failed: {e}"
        if status == "HTTP/1.1 204 No Content":
            answered += 1
        else:
            print(f"check {i + 1}: {status}", flush=True)
            break
    print(f"answered {answered}", flush=True)
    sys.exit(0 if answered == checks else 1)


if __name__ == "__main__":
    main()
