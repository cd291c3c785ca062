// A capture's TCP segments through their connections, in capture order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "closed_conns.h"
#include "conn_key.h"
#include "connection.h"
#include "frame.h"
#include "options.h"

namespace replay {

class CaptureReplay {
public:
    CaptureReplay(const Options& o, ParseFeed& feed) : _o(o), _feed(feed) {}

    // The capture's next segment, through the connection it belongs to
    // (opened for it where it opens one); segments of connections off
    // --port are left out.
    void segment(const TcpSegment& s);

    // The capture has ended: so do the connections still open, in the
    // order they opened.
    void finish();

private:
    using Conns = std::unordered_map<ConnKey, std::unique_ptr<Conn>, ConnKeyHash>;

    // A segment of no open connection: the connection it opens, or none
    // (the table's end) where it belongs to one that has closed or carries
    // nothing.
    Conns::iterator openConnection(const TcpSegment& s, const ConnKey& key);

    // A segment of a connection whose directions' start is not known yet:
    // whether it has gone through (or settled the connection) rather than
    // waiting.
    bool earlySegment(Conn& c, int side, const TcpSegment& s);

    // The start of the connection's directions is known: its first packets
    // go through.
    void settle(Conn& c);

    // A connection whose two FINs have come, one of its directions not
    // ended: once the capture's next DirectionReassembler::window_packets
    // packets and window_time have passed, what it missed is a gap, and
    // the connection has ended. (No packet of its own may come to let the
    // window pass.)
    struct Closing {
        ConnKey key;
        size_t index = 0;
        uint64_t packet = 0;
        int64_t time = 0;
    };
    void expireClosing();

    // A closed connection is done: it goes, and what places its late
    // segments is kept for a while.
    void close(Conns::iterator at, const ConnKey& key);

    const Options& _o;
    ParseFeed& _feed;
    Conns _conns;
    // The open connections in the order they opened; closed ones leave a
    // hole.
    std::vector<Conn*> _order;
    ClosedConns _closed;
    // The connections that wait to end, in the order their second FIN came.
    std::deque<Closing> _closing;
    // The capture's time so far (its packets need not be in order), and its
    // packets of analyzed connections.
    int64_t _now = 0;
    uint64_t _packets = 0;
    // The most connections open at once since memory was last given back.
    size_t _open_most = 0;
};

} // namespace replay
