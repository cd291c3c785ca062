#include "capture_replay.h"

#include <algorithm>
#include <utility>

#include "hilti/rt/pool.h"

namespace replay {

namespace {

// A burst: so many more connections open at once than are open now. Its
// memory goes back once at least three quarters of it has ended.
constexpr size_t burst = 256;

// Whether the sender of a connection's first packet seen is its
// originator. A SYN comes from the originator, a SYN+ACK from the
// responder. Without either: with --port the side on that port is the
// responder; without it, the side on a port below 1024 when only one side
// has one; failing both, the sender is taken as the originator.
bool sentByOriginator(const Options& o, const TcpSegment& s) {
    if ( s.syn )
        return ! s.has_ack;
    if ( o.port >= 0 ) {
        if ( s.sport != s.dport )
            return s.sport != o.port;
    }
    else if ( (s.sport < 1024) != (s.dport < 1024) )
        return s.sport >= 1024;
    return true;
}

// After a segment from `side` has gone through the connection's
// directions, as packet `number` of it at capture time `time`: a hole
// known to be one whose window has passed is a gap, a direction that has
// finished ends, and a reset (numbered `seq`, where `rst`) ends both.
[[gnu::noinline]] void expireAndEnd(ParseFeed& feed, Conn& c, int side, bool rst, uint32_t seq, uint32_t number,
                                    int64_t time) {
    auto& dir = c.dir[side];
    auto& other = c.dir[1 - side];
    bool is_orig = c.isOrig(side);
    dir.expire(number, time);
    other.expire(number, time);
    if ( c.wait )
        feed.releaseDue(c, &number, time, false);
    // (A direction ends after the bytes of it that wait.)
    if ( dir.finished() && ! c.waiting(side) )
        feed.end(c, is_orig);
    if ( other.finished() && ! c.waiting(1 - side) )
        feed.end(c, ! is_orig);
    // A reset numbered beyond the window is none of this connection's:
    // its receiver would not take it, and the connection goes on.
    if ( rst && dir.believesReset(seq) ) {
        dir.reset(seq);
        other.flush();
        if ( c.wait )
            feed.releaseDue(c, nullptr, 0, true);
        feed.end(c, true);
        feed.end(c, false);
    }
}

// One segment (a TcpSegment or a SideSegment) from `side` through the
// connection's directions, as packet `number` of it at capture time `time`.
template<typename Segment>
[[gnu::always_inline]] inline void throughDirections(ParseFeed& feed, Conn& c, int side, const Segment& p,
                                                     uint32_t number, int64_t time) {
    auto& dir = c.dir[side];
    auto& other = c.dir[1 - side];
    if ( p.syn ) [[unlikely]]
        c.synScale(side, p.wscale);
    if ( p.has_ack ) {
        // The sequence number past this segment (one past it, for one
        // without bytes), which its receiver acknowledges once it has had
        // the segment (or what came after it).
        auto length = static_cast<uint32_t>(p.payload.size()) + p.syn + p.fin;
        uint32_t mark = p.seq + (length ? length : 1);
        uint32_t window = c.windowBytes(side, p.window, p.syn);
        if ( p.syn ) [[unlikely]]
            other.synAck(p.ack, mark, window);
        else
            other.ack(p.ack, mark, window);
    }
    if ( p.syn ) [[unlikely]]
        dir.syn(p.seq);
    if ( ! p.payload.empty() || p.fin ) {
        c.now_packet = number;
        c.now_time = time;
        dir.segment(p.syn ? p.seq + 1 : p.seq, p.payload, p.fin, {p.has_ack, p.ack});
    }
    else if ( ! p.syn && ! p.rst )
        dir.sent(p.seq, {p.has_ack, p.ack});
    // While both directions hold nothing and neither has seen its FIN, as
    // through most of a connection, nothing can expire or end but by a
    // reset.
    if ( ! dir.idle() || ! other.idle() || p.rst || c.wait ) [[unlikely]]
        expireAndEnd(feed, c, side, p.rst, p.seq, number, time);
}

} // namespace

void CaptureReplay::segment(const TcpSegment& s) {
    if ( _o.port >= 0 && s.sport != _o.port && s.dport != _o.port )
        return;
    if ( s.rst && ! s.payload.empty() ) [[unlikely]] {
        // What a reset carries is a diagnostic for whoever reads the
        // packet, no byte of the stream.
        TcpSegment bare = s;
        bare.payload = {};
        segment(bare);
        return;
    }
    _now = std::max(_now, s.time);
    ConnKey key{s.src, s.sport, s.dst, s.dport};
    auto at = _conns.find(key);
    if ( s.syn && ! s.has_ack && at != _conns.end() ) [[unlikely]] {
        // A SYN with a sequence number of its own on the ports of an open
        // connection (one that waits out the window after its FINs, or
        // never showed its end) opens a new connection: the old one ends.
        Conn& old = *at->second;
        if ( old.settled && old.dir[key.src_first ? 0 : 1].opensAnew(s.seq) ) {
            close(at, key);
            at = _conns.end();
        }
    }
    if ( at == _conns.end() ) [[unlikely]] {
        at = openConnection(s, key);
        if ( at == _conns.end() )
            return;
    }
    Conn& c = *at->second;
    int side = key.src_first ? 0 : 1;
    c.packets++;
    _packets++;
    if ( c.settled ) [[likely]]
        throughDirections(_feed, c, side, s, c.packets, _now);
    else if ( ! earlySegment(c, side, s) )
        return;
    if ( c.ended[0] && c.ended[1] ) [[unlikely]]
        close(at, key);
    else if ( c.dir[0].finSeen() && c.dir[1].finSeen() && ! c.closing ) [[unlikely]] {
        c.closing = true;
        _closing.push_back({key, c.index, _packets, _now});
    }
    if ( ! _closing.empty() ) [[unlikely]]
        expireClosing();
}

void CaptureReplay::finish() {
    for ( auto* c : _order )
        if ( c ) {
            if ( ! c->settled )
                settle(*c);
            _feed.finish(*c);
        }
}

[[gnu::noinline]] CaptureReplay::Conns::iterator CaptureReplay::openConnection(const TcpSegment& s,
                                                                              const ConnKey& key) {
    if ( auto* e = _closed.find(key) ) {
        // What comes soon after the close belongs to the closed
        // connection, and is dropped.
        if ( ! s.syn && e->at + closed_linger >= _now )
            return _conns.end();
        _closed.drop(*e);
    }
    // A segment that carries nothing and opens nothing (the last ACK or
    // a repeated FIN of a connection already closed) is no connection
    // of its own.
    if ( ! s.syn && s.payload.empty() )
        return _conns.end();
    bool is_orig = sentByOriginator(_o, s);
    auto n = is_orig ? _feed.open(s.src.text(), s.sport, s.dst.text(), s.dport)
                     : _feed.open(s.dst.text(), s.dport, s.src.text(), s.sport);
    Conn* c = n.get();
    c->orig_first = key.src_first == is_orig;
    auto at = _conns.emplace(key, std::move(n)).first;
    if ( _order.size() >= 1024 && _order.size() >= 2 * _conns.size() ) {
        // Most connections listed have closed: the list keeps the rest.
        std::erase(_order, nullptr);
        for ( size_t i = 0; i < _order.size(); i++ )
            _order[i]->slot = i;
    }
    c->slot = _order.size();
    _order.push_back(c);
    _open_most = std::max(_open_most, _conns.size());
    return at;
}

[[gnu::noinline]] bool CaptureReplay::earlySegment(Conn& c, int side, const TcpSegment& s) {
    if ( s.syn ) {
        c.syns |= static_cast<uint8_t>(1 << side);
        if ( c.orig_side < 0 )
            c.orig_side = static_cast<int8_t>(s.has_ack ? 1 - side : side);
    }
    bool wait = ! s.syn || ! s.payload.empty();
    if ( wait ) {
        if ( ! c.early ) {
            c.early = std::make_unique<EarlyPackets>();
            c.early->packets.reserve(4);
        }
        // The payload is kept beside the segment, in bytes of its own.
        c.early->packets.push_back({{side, s.seq, s.ack, s.syn, s.has_ack, s.fin, s.rst, s.window, s.wscale, {}},
                                    std::string(s.payload), c.packets, _now});
        c.early->bytes += s.payload.size();
    }
    else
        throughDirections(_feed, c, side, s, c.packets, _now);
    const auto* e = c.early.get();
    bool window = e && c.packets - e->packets.front().number >= DirectionReassembler::window_packets &&
                  _now - e->packets.front().time >= DirectionReassembler::window_time;
    if ( c.syns == 3 || s.fin || s.rst || window || (e && e->bytes > DirectionReassembler::most_held) ) {
        settle(c);
        return true;
    }
    return ! wait;
}

void CaptureReplay::settle(Conn& c) {
    c.settled = true;
    // The SYN's sender is the originator, the SYN+ACK's the responder,
    // also where the handshake came after the first packets.
    if ( c.orig_side >= 0 && ! c.isOrig(c.orig_side) )
        _feed.swapSides(c);
    auto early = std::move(c.early);
    if ( ! early )
        return;
    // A direction without its SYN starts where its first bytes do.
    for ( int side = 0; side < 2; side++ ) {
        if ( c.syns & (1 << side) )
            continue;
        std::vector<std::pair<uint32_t, uint32_t>> seen;
        for ( const auto& q : early->packets )
            if ( q.segment.side == side && ! q.payload.empty() )
                seen.emplace_back(q.segment.seq, static_cast<uint32_t>(q.payload.size()));
        if ( ! seen.empty() )
            c.dir[side].start(startWithoutSyn(seen));
    }
    for ( const auto& q : early->packets ) {
        SideSegment p = q.segment;
        p.payload = q.payload;
        throughDirections(_feed, c, p.side, p, q.number, q.time);
    }
}

[[gnu::noinline]] void CaptureReplay::expireClosing() {
    while ( ! _closing.empty() ) {
        const auto& f = _closing.front();
        if ( _packets - f.packet < DirectionReassembler::window_packets ||
             _now - f.time < DirectionReassembler::window_time )
            return;
        // (It may have ended meanwhile, and its key opened again.)
        if ( auto at = _conns.find(f.key); at != _conns.end() && at->second->index == f.index )
            close(at, f.key);
        _closing.pop_front();
    }
}

[[gnu::noinline]] void CaptureReplay::close(Conns::iterator at, const ConnKey& key) {
    Conn& c = *at->second;
    _feed.finish(c);
    _order[c.slot] = nullptr;
    _conns.erase(at);
    _closed.add(key, _now);
    _closed.expire(_now);
    // Most of a burst of connections has ended: what their parses held
    // goes back to the system, not only to the allocator, which would
    // keep it for good.
    if ( _open_most >= _conns.size() + burst && _conns.size() <= _open_most / 4 ) {
        hilti::rt::detail::releaseFreeMemory();
        _open_most = _conns.size();
    }
}

} // namespace replay
