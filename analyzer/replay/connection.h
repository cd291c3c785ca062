// One analyzed connection of a replay: its two reassembled directions,
// the bytes that wait for the other direction's, and its parse, which the
// replay opens, feeds and ends as its options ask.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "options.h"
#include "output.h"
#include "reassembly.h"
#include "zeekhost/host.h"

namespace replay {

class ParseFeed;

// A segment as a connection takes it, from the first endpoint of the
// connection's key (side 0) or from the second.
struct SideSegment {
    int side = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    bool syn = false;
    bool has_ack = false;
    bool fin = false;
    bool rst = false;
    uint16_t window = 0;
    int8_t wscale = -1;
    std::string_view payload;
};

// A connection's first packets that carry bytes, kept until the start of
// its directions is known: until the handshake shows it (a SYN and a
// SYN+ACK), a FIN or a reset comes, more than a direction ever holds
// wait, or the next DirectionReassembler::window_packets packets of the
// connection and window_time of capture time have passed. Then its sides
// are those of the handshake, if it came, and each direction without its
// SYN starts at the earliest byte of its first segments; the packets go on
// as they came. (A SYN or SYN+ACK without bytes goes on at once: it says
// where its direction starts and delivers nothing.)
struct EarlyPackets {
    struct Packet {
        SideSegment segment;
        std::string payload;
        uint32_t number;
        int64_t time;
    };
    std::vector<Packet> packets;
    uint64_t bytes = 0;
};

// Bytes that wait for the other direction's. A segment whose
// acknowledgement covers bytes of the other side that have not reached the
// parse yet was sent after its sender had those bytes, though the capture
// shows it first: its bytes wait until the other side's bytes up to there
// have gone to the parse, and so do the bytes of the connection that come
// after them and depend on them (those of the same side, and those of the
// other side that acknowledge them), so that what one side negotiates
// reaches the parse before what the other sent in answer. They wait no
// longer than a hole does (the connection's next
// DirectionReassembler::window_packets packets and window_time, both), nor
// past DirectionReassembler::most_held bytes, a gap or the end of the
// connection.
struct CrossWait {
    struct Piece {
        int side = 0;
        std::string bytes;
        Carried carried;
        uint32_t packet = 0;
        int64_t time = 0;
    };
    // In the order they are due, the first at `head`.
    std::vector<Piece> pieces;
    size_t head = 0;
    // The bytes that wait, of each side and in all.
    uint64_t side_bytes[2] = {0, 0};
    uint64_t bytes = 0;
};

// One analyzed connection with its two reassembled directions, which hand
// their bytes to it.
struct Conn : DirectionReassembler::Sink {
    ParseFeed* feed = nullptr;
    std::unique_ptr<zeekhost::Connection> parse;
    // The directions by their sender: the first endpoint of the
    // connection's key, then the second.
    DirectionReassembler dir[2]{{*this, 0}, {*this, 1}};
    std::string orig_h, resp_h;
    uint16_t orig_p = 0, resp_p = 0;
    bool ended[2] = {false, false};
    // Bytes given to the parse, and bytes that came after the direction had
    // ended (a FIN, an RST, a script's eod) and were left out.
    uint64_t delivered[2] = {0, 0};
    uint64_t after_end[2] = {0, 0};
    std::string dumped[2];
    size_t index = 0;
    // Whether the originator is the first endpoint of the connection's key,
    // and where the connection is in the list of open ones.
    bool orig_first = true;
    size_t slot = 0;
    // The packets seen of it; whether the start of its directions is
    // known, and until then the sides that sent a SYN (bit 0 for side 0,
    // bit 1 for side 1), the side that the first of them shows as the
    // originator (or -1), and its packets that wait.
    uint32_t packets = 0;
    bool settled = false;
    // Whether both directions have seen their FIN while one of them has not
    // ended (it waits for bytes in front of its FIN, or for the other
    // side's).
    bool closing = false;
    uint8_t syns = 0;
    int8_t orig_side = -1;
    // The window-scale shift each side's SYN asked for (-1: none; -2: no
    // SYN seen), and the shift its windows take: those the two SYNs
    // agreed, where both came; the largest, 14, while it is not known.
    int8_t wscale[2] = {-2, -2};
    uint8_t shift[2] = {14, 14};
    std::unique_ptr<EarlyPackets> early;
    // Bytes that wait for the other side's, where some do; the packet of
    // the connection that goes through now, and its capture time.
    std::unique_ptr<CrossWait> wait;
    uint32_t now_packet = 0;
    int64_t now_time = 0;

    // Its parse goes first, while what its errors name is still there.
    ~Conn() { parse.reset(); }

    void deliver(int side, std::string_view bytes, Carried carried) override;
    void gap(int side, uint64_t offset, uint64_t length) override;
    void afterEnd(int side, uint64_t length) override;

    // The SYN of `side`, with the window-scale shift it asks for.
    void synScale(int side, int8_t scale) {
        wscale[side] = scale;
        if ( wscale[0] == -2 || wscale[1] == -2 )
            return;
        bool both = wscale[0] >= 0 && wscale[1] >= 0;
        for ( int i = 0; i < 2; i++ )
            shift[i] = static_cast<uint8_t>(both ? wscale[i] : 0);
    }
    // The window a segment of `side` offers, in bytes.
    uint32_t windowBytes(int side, uint16_t window, bool syn) const {
        return syn ? window : uint32_t(window) << shift[side];
    }

    // Whether bytes of `side` wait.
    bool waiting(int side) const { return wait && wait->side_bytes[side]; }
    // Whether bytes of `side` that acknowledge `carried` must wait: those of
    // the other side that it covers have not all gone to the parse.
    bool mustWait(int side, Carried carried) const {
        return carried.has && dir[1 - side].covers(carried.ack, wait ? wait->side_bytes[1 - side] : 0);
    }

    // Whether the direction that the key's first endpoint (0) or second
    // (1) sends is the originator's.
    bool isOrig(int side) const { return (side == 0) == orig_first; }
    DirectionReassembler& direction(bool is_orig) { return dir[is_orig == orig_first ? 0 : 1]; }

    // The connection as the events print it.
    std::string text() const {
        return fmt::format("[orig_h={}, orig_p={}/tcp, resp_h={}, resp_p={}/tcp]", orig_h, orig_p, resp_h, resp_p);
    }
};

// The connections' parses, as the options ask for them: each made for its
// sides, handed its bytes (in pieces of --chunk bytes, and kept for
// --dump-streams), ended; its gaps, its parse errors and the bytes after
// its end are lines of the output.
class ParseFeed {
public:
    ParseFeed(const Options& o, Output& out) : _o(o), _out(out) {}

    std::unique_ptr<Conn> open(const std::string& oh, uint16_t op, const std::string& rh, uint16_t rp);

    // The originator becomes the responder and the other way round; the
    // connection's parse starts afresh (it has had no byte yet).
    void swapSides(Conn& c);

    void deliver(Conn& c, bool is_orig, std::string_view d);

    static void afterEnd(Conn& c, bool is_orig, uint64_t n) {
        c.after_end[is_orig ? 0 : 1] += n;
    }

    // After a gap the parse cannot go on: its input ends there, and the
    // direction's reassembler delivers nothing more. The direction itself
    // ends with its FIN, as before.
    void gap(Conn& c, bool is_orig, uint64_t off, uint64_t len);

    void end(Conn& c, bool is_orig);

    // Hands on to the parse the bytes that wait, as far as they are due:
    // those whose other side has gone to the parse as far as they
    // acknowledge (where the reassembler has handed on `coming` bytes of
    // side `coming_side` that have not reached the parse yet, short of
    // them), and, where `packet` is given (the connection's packet now, at
    // capture time `time`), those that have waited for the window; or all
    // of them.
    void releaseDue(Conn& c, const uint32_t* packet, int64_t time, bool all, int coming_side = 0, uint64_t coming = 0);

    void finish(Conn& c);

private:
    // The connection's parse, for the sides it has now.
    void attach(Conn& c);

    const Options& _o;
    Output& _out;
    size_t _count = 0;
};

} // namespace replay
