"""A Zeek-side peer written with the Broker project's own Python bindings.

Usage: python_peer.py PORT TOPIC SECONDS [again]

Peers with 127.0.0.1:PORT, subscribes to TOPIC and prints "peered", then one
line per event received: "event<TAB>topic<TAB>name<TAB>arg types and values".
Gives up after SECONDS in total, so it always ends by itself.

With "again" it peers and leaves over and over, as a peer that retries
does, until SECONDS have passed or its standard input closes, and prints
"peered" after each peering, "afresh" before it when it is the first
peering or the first after a refused one, and "refused" when an attempt
fails; then "cycles N" (peerings made).
"""
import os
import sys
import threading
import time

import broker


def endpoint():
    opts = broker.BrokerOptions()
    opts.disable_ssl = True
    opts.ignore_broker_conf = True
    return broker.Endpoint(broker.Configuration(opts))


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


def main():
    port, topic, budget = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    deadline = time.monotonic() + budget
    if sys.argv[4:] == ["again"]:
        return again(port, deadline)
    ep = endpoint()
    sub = ep.make_subscriber(topic)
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
    while time.monotonic() < deadline:
        msg = sub.get(0.1)
        if msg is None:
            continue
        t, data = msg
        ev = broker.zeek.Event(data)
        args = ",".join(type(a).__name__ + ":" + str(a) for a in ev.args())
        print("\t".join(["event", t, ev.name(), args]), flush=True)
        ep.shutdown()
        return 0
    print("error\tno event", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
