"""A Zeek-side peer written with the Broker project's own Python bindings.

Usage: python_peer.py PORT TOPIC SECONDS [again | tail [CERT KEY CAFILE] | count]

Peers with 127.0.0.1:PORT, subscribes to TOPIC and prints "peered", then one
line per event received: "event<TAB>topic<TAB>name<TAB>arg types and values".
Gives up after SECONDS in total, so it always ends by itself.

With "again" it peers and leaves over and over, as a peer that retries
does, until SECONDS have passed or its standard input closes, and prints
"peered" after each peering, "afresh" before it when it is the first
peering or the first after a refused one, and "refused" when an attempt
fails; then "cycles N" (peerings made).

With "tail" it prints every event received, one line each, until the
endpoint goes away, then "gone" once what it had sent has been taken from
the subscription; with CERT, KEY and CAFILE it peers over TLS with that
certificate.

With "count" it takes every event as fast as it comes and checks that the
values that are numbers (or begin with a number and a colon) come one after
the other: it prints "ready" at the
first event whose value is not a number, "first N" at the first number,
"gap N after M" where a number does not follow the one before, and "count N
last M" (numbers received, the last of them) at most every 50 ms while the
count grows, and again as its last line when its standard input closes or
the endpoint goes away ("gone" follows then).
"""
import select
import os
import sys
import threading
import time

import broker


def endpoint(certs=None):
    opts = broker.BrokerOptions()
    opts.disable_ssl = certs is None
    opts.ignore_broker_conf = True
    cfg = broker.Configuration(opts)
    if certs is not None:
        cfg.openssl_certificate, cfg.openssl_key, cfg.openssl_cafile = certs
    return broker.Endpoint(cfg)


def event_line(t, data):
    ev = broker.zeek.Event(data)
    args = ",".join(type(a).__name__ + ":" + str(a) for a in ev.args())
    return "\t".join(["event", t, ev.name(), args])


def again(port, deadline):
    cycles = 0

    def end():
        print("cycles %d" % cycles, flush=True)
        # Without the shutdown of the endpoints left, which may hang.
        os._exit(0)

    def watch_stdin():
        sys.stdin.read()
        end()

    def await_status(status, codes, seconds):
        # The binding's blocking calls hold the interpreter, so poll.
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            for st in status.poll():
                if isinstance(st, broker.Error):
                    return False
                if st.code() in codes:
                    return True
            time.sleep(0.005)
        return False

    threading.Thread(target=watch_stdin, daemon=True).start()
    ep, stale = endpoint(), []
    status = ep.make_status_subscriber(True)
    fresh = True
    while time.monotonic() < deadline:
        ep.peer_nosync("127.0.0.1", port, 0)
        if await_status(status, (broker.SC.PeerAdded,), 2):
            cycles += 1
            if fresh:
                print("afresh", flush=True)
            fresh = False
            print("peered", flush=True)
            ep.unpeer_nosync("127.0.0.1", port)
            await_status(status, (broker.SC.PeerRemoved, broker.SC.PeerLost), 2)
        else:
            # Once an attempt has failed this endpoint fails every later one
            # at once, and its shutdown hangs: a fresh endpoint tries for
            # real, and the old one is left as it is.
            print("refused", flush=True)
            fresh = True
            stale.append((ep, status))
            ep = endpoint()
            status = ep.make_status_subscriber(True)
            time.sleep(0.2)
    end()


def tail(ep, sub, status, deadline):
    gone_at = None
    last = time.monotonic()
    while time.monotonic() < deadline:
        for msg in sub.poll():
            print(event_line(*msg), flush=True)
            last = time.monotonic()
        for st in status.poll():
            if isinstance(st, broker.Error) or st.code() in (broker.SC.PeerLost,
                                                              broker.SC.PeerRemoved):
                gone_at = gone_at or time.monotonic()
        # What the connection carried before it ended reaches the
        # subscription on the endpoint's own threads, a moment after.
        now = time.monotonic()
        if gone_at is not None and now - max(gone_at, last) > 0.5:
            print("gone", flush=True)
            os._exit(0)
        time.sleep(0.01)
    print("error\tthe endpoint did not go away", flush=True)
    os._exit(1)


def count(ep, sub, status, deadline):
    got, last, ready, said = 0, None, False, 0

    def report():
        print("count %d last %s" % (got, last), flush=True)

    def end():
        report()
        os._exit(0)

    def watch_stdin():
        sys.stdin.read()
        end()

    threading.Thread(target=watch_stdin, daemon=True).start()
    gone_at = None
    next_report = time.monotonic()
    while time.monotonic() < deadline:
        select.select([sub.fd()], [], [], 0.05)
        for t, data in sub.poll():
            value = broker.zeek.Event(data).args()[0].split(":", 1)[0]
            if not value.isdigit():
                if not ready:
                    print("ready", flush=True)
                ready = True
                continue
            n = int(value)
            if last is None:
                print("first %d" % n, flush=True)
            elif n != last + 1:
                print("gap %d after %d" % (n, last), flush=True)
            got, last = got + 1, n
        for st in status.poll():
            if isinstance(st, broker.Error) or st.code() in (broker.SC.PeerLost,
                                                              broker.SC.PeerRemoved):
                gone_at = gone_at or time.monotonic()
        now = time.monotonic()
        if got != said and now >= next_report:
            report()
            said, next_report = got, now + 0.05
        if gone_at is not None and now - gone_at > 0.5 and sub.available() == 0:
            report()
            print("gone", flush=True)
            os._exit(0)
    print("error\tran out of time", flush=True)
    os._exit(1)


def main():
    port, topic, budget = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    deadline = time.monotonic() + budget
    mode = sys.argv[4] if len(sys.argv) > 4 else ""
    if mode == "again":
        return again(port, deadline)
    ep = endpoint(tuple(sys.argv[5:8]) if mode == "tail" and len(sys.argv) >= 8 else None)
    # Taking events as fast as they come needs room for more than a few.
    sub = ep.make_subscriber(topic, 100000 if mode == "count" else 20)
    status = ep.make_status_subscriber(True)
    ep.peer_nosync("127.0.0.1", port, 0)
    peered = False
    while not peered and time.monotonic() < deadline:
        # This binding cannot return the status of a timed get, so poll.
        for st in status.poll():
            if isinstance(st, broker.Status) and st.code() == broker.SC.PeerAdded:
                peered = True
            elif isinstance(st, broker.Error):
                print("error\t" + str(st), flush=True)
                return 1
        if not peered:
            time.sleep(0.05)
    if peered:
        print("peered", flush=True)
    else:
        print("error\ttimed out peering", flush=True)
        return 1
    if mode == "tail":
        return tail(ep, sub, status, deadline)
    if mode == "count":
        return count(ep, sub, status, deadline)
    while time.monotonic() < deadline:
        msg = sub.get(0.1)
        if msg is None:
            continue
        print(event_line(*msg), flush=True)
        ep.shutdown()
        return 0
    print("error\tno event", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
