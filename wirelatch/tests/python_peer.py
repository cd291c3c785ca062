"""A Zeek-side peer written with the Broker project's own Python bindings.

Usage: python_peer.py PORT TOPIC SECONDS

Peers with 127.0.0.1:PORT, subscribes to TOPIC and prints "peered", then one
line per event received: "event<TAB>topic<TAB>name<TAB>arg types and values".
Gives up after SECONDS in total, so it always ends by itself.
"""
import sys
import time

import broker


def main():
    port, topic, budget = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    deadline = time.monotonic() + budget
    opts = broker.BrokerOptions()
    opts.disable_ssl = True
    opts.ignore_broker_conf = True
    ep = broker.Endpoint(broker.Configuration(opts))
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
