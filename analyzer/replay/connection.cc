/*
 * Passes reassembled bytes to each connection's parse, in an order where an answer does not
 * overtake what it answers. The reassembler calls Conn with a side of the key; Conn either queues
 * the bytes in its CrossWait or translates the side into originator or responder and calls
 * ParseFeed. ParseFeed feeds the parse, counts and dumps the bytes, and prints gaps and errors. A
 * connection is opened first and finished last, since finish empties the queue before it ends the
 * directions.
 */
#include "connection.h"

#include <algorithm>
#include <fstream>

namespace replay {

std::unique_ptr<Conn> ParseFeed::open(const std::string& oh, uint16_t op, const std::string& rh, uint16_t rp) {
    auto c = std::make_unique<Conn>();
    c->orig_h = oh;
    c->orig_p = op;
    c->resp_h = rh;
    c->resp_p = rp;
    c->index = _count++;
    c->feed = this;
    // The parse is made from the endpoints, so they have to be set by now.
    attach(*c);
    return c;
}

void ParseFeed::swapSides(Conn& c) {
    c.orig_first = ! c.orig_first;
    std::swap(c.orig_h, c.resp_h);
    std::swap(c.orig_p, c.resp_p);
    c.parse.reset();
    attach(c);
}

void ParseFeed::deliver(Conn& c, bool is_orig, std::string_view d) {
    int i = is_orig ? 0 : 1;
    // A stream that has ended takes nothing more; the bytes are counted
    // and the replay goes on.
    if ( c.ended[i] ) {
        afterEnd(c, is_orig, d.size());
        return;
    }
    c.delivered[i] += d.size();
    if ( ! _o.dump.empty() )
        c.dumped[i].append(d);
    // Without --chunk the data goes in one piece; with a chunk of 4, 10 bytes go as 4, 4 and 2.
    // Empty data gives a step of 0, but the loop then does not run at all.
    size_t step = _o.chunk ? _o.chunk : d.size();
    for ( size_t i = 0; i < d.size(); i += step )
        c.parse->deliver(is_orig, d.data() + i, std::min(step, d.size() - i));
}

void ParseFeed::gap(Conn& c, bool is_orig, uint64_t off, uint64_t len) {
    _out.line(fmt::format("content_gap {}, {}, {}, {}", c.text(), is_orig ? "T" : "F", off, len));
    // The direction is not marked as ended here, so a later end still does that.
    c.parse->endOfData(is_orig);
}

void ParseFeed::end(Conn& c, bool is_orig) {
    if ( c.ended[is_orig ? 0 : 1] )
        return;
    c.ended[is_orig ? 0 : 1] = true;
    c.parse->endOfData(is_orig);
}

void ParseFeed::releaseDue(Conn& c, const uint32_t* packet, int64_t time, bool all, int coming_side, uint64_t coming) {
    auto& w = *c.wait;
    // Decided once before the loop: when too much waits, the whole queue goes, not just the
    // excess.
    bool full = w.bytes > DirectionReassembler::most_held;
    while ( w.head < w.pieces.size() ) {
        auto& q = w.pieces[w.head];
        int other = 1 - q.side;
        // What the reassembler has handed on but the parse has not had: the other side's queued
        // bytes, and those that Conn::deliver has in hand.
        uint64_t unparsed = w.side_bytes[other] + (other == coming_side ? coming : 0);
        bool due = all || full || ! q.carried.has || ! c.dir[other].covers(q.carried.ack, unparsed) ||
                   (packet && *packet - q.packet >= DirectionReassembler::window_packets &&
                    time - q.time >= DirectionReassembler::window_time);
        if ( ! due )
            return;
        // The piece leaves the queue and its counts before it is delivered, so the checks for the
        // next piece see it as parsed.
        auto bytes = std::move(q.bytes);
        int side = q.side;
        w.side_bytes[side] -= bytes.size();
        w.bytes -= bytes.size();
        w.head++;
        deliver(c, c.isOrig(side), bytes);
    }
    c.wait.reset();
}

void ParseFeed::finish(Conn& c) {
    // Flushing may still deliver bytes or queue them, so it comes first, then the queue is
    // emptied. Only then do the directions end, as bytes delivered after that would merely be
    // counted as late.
    c.direction(true).flush();
    c.direction(false).flush();
    if ( c.wait )
        releaseDue(c, nullptr, 0, true);
    end(c, true);
    end(c, false);
    for ( int i = 0; i < 2; i++ )
        if ( c.after_end[i] )
            _out.line(fmt::format("data_after_end {}, {}, {}, {}", c.text(), i == 0 ? "T" : "F", c.delivered[i],
                                  c.after_end[i]));
    if ( ! _o.dump.empty() ) {
        for ( int d = 0; d < 2; d++ ) {
            std::ofstream f(fmt::format("{}.{}.{}", _o.dump, c.index, d == 0 ? "orig" : "resp"), std::ios::binary);
            f.write(c.dumped[d].data(), static_cast<std::streamsize>(c.dumped[d].size()));
        }
    }
}

void ParseFeed::attach(Conn& c) {
    const auto* a = zeekhost::Host::get().analyzer(_o.analyzer);
    c.parse = std::make_unique<zeekhost::Connection>(
        *a, zeekhost::ConnectionId{c.orig_h, c.orig_p, c.resp_h, c.resp_p});
    Conn* raw = &c;
    // The callback keeps a plain pointer, so the Conn must stay at its address while its parse
    // lives. The endpoints are read when an error comes, not now.
    c.parse->on_error = [this, raw](bool is_orig, const std::string& error) {
        _out.line(fmt::format("parse_error {}, {}, {}", raw->text(), is_orig ? "T" : "F", error));
    };
}

void Conn::deliver(int side, std::string_view bytes, Carried carried) {
    // What has become due without these bytes goes first.
    if ( wait ) [[unlikely]]
        feed->releaseDue(*this, nullptr, 0, false, side, bytes.size());
    // Bytes also wait when earlier ones of their side do, whatever they acknowledge, or the side's
    // stream would get out of order.
    if ( waiting(side) || mustWait(side, carried) ) [[unlikely]] {
        if ( ! wait )
            wait = std::make_unique<CrossWait>();
        wait->pieces.push_back({side, std::string(bytes), carried, now_packet, now_time});
        wait->side_bytes[side] += bytes.size();
        wait->bytes += bytes.size();
        return;
    }
    feed->deliver(*this, isOrig(side), bytes);
    // Then what waited for them.
    if ( wait ) [[unlikely]]
        feed->releaseDue(*this, nullptr, 0, false);
}
void Conn::gap(int side, uint64_t offset, uint64_t length) {
    // What waits of the direction came before the gap.
    if ( waiting(side) )
        feed->releaseDue(*this, nullptr, 0, true);
    feed->gap(*this, isOrig(side), offset, length);
}
void Conn::afterEnd(int side, uint64_t length) { ParseFeed::afterEnd(*this, isOrig(side), length); }

} // namespace replay
