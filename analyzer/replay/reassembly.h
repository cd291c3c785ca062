// Reassembly of one TCP direction: in-order delivery across out-of-order
// segments and retransmissions, with gaps reported. Bytes that arrive
// beyond a hole are held until it is filled; a hole that the capture will
// not fill is a gap, after which the direction delivers and holds nothing.
// A direction whose SYN has not been seen holds what it gets until its
// start is known: until the SYN comes, or for a while, after which it
// starts where its bytes do.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace replay {

class DirectionReassembler {
public:
    using Deliver = std::function<void(std::string_view)>;
    using Gap = std::function<void(uint64_t offset, uint64_t length)>;
    using AfterEnd = std::function<void(uint64_t length)>;

    // `d` takes the stream's bytes in order, `g` each hole, `a` the count
    // of bytes that come after the FIN.
    DirectionReassembler(Deliver d, Gap g, AfterEnd a)
        : _deliver(std::move(d)), _gap(std::move(g)), _after_end(std::move(a)) {}

    // Bytes held beyond a hole, or before the start is known, at most: past
    // them the hole is a gap, and the start is where the bytes are.
    static constexpr uint64_t most_held = uint64_t(4) << 20;
    // How long the capture may take to fill a hole that the other side
    // has acknowledged past, and to show where a direction without its SYN
    // starts: the connection's next `window_packets` packets and
    // `window_time` microseconds of capture time, both.
    static constexpr uint64_t window_packets = 16;
    static constexpr int64_t window_time = 1'000'000;

    // The connection's packet that comes now, by its number in the
    // connection and its capture time (which does not go back).
    void at(uint64_t packet, int64_t time) {
        _packet = packet;
        _time = time;
    }
    // The SYN's sequence number. Before any byte has been delivered it says
    // where the stream starts; after that it changes nothing.
    void syn(uint32_t seq);
    // A segment with its payload; `fin` marks the last one. Bytes after the
    // FIN, numbered on it or after it, are no part of the stream: they are
    // counted.
    void segment(uint32_t seq, std::string_view payload, bool fin);
    // The other side acknowledges the bytes before `ack`: a hole that it
    // passes reached the receiver. Unless the capture fills it within the
    // window, the capture missed it, and it is a gap.
    void ack(uint32_t ack) {
        if ( ! _have_ack || static_cast<int32_t>(ack - _ack) > 0 ) {
            _ack = ack;
            _have_ack = true;
        }
    }
    // After each packet of the connection: a start not yet known and a
    // hole acknowledged past are settled once their window has passed.
    void expire() {
        if ( ! _pending.empty() )
            expireHeld();
    }
    // Delivers what is still held back, reporting each hole as a gap.
    void flush();

    bool finished() const {
        return _fin_seen && (_past_gap || (_pending.empty() && _fin_offset && _next >= *_fin_offset));
    }
    uint64_t delivered() const { return _next; }
    // The bytes held back beyond a hole or before the start is known.
    uint64_t held() const { return _held; }
    // Whether the direction has had a gap, after which it takes nothing.
    bool pastGap() const { return _past_gap; }

private:
    void drain();
    void expireHeld();
    // The start is known from here on: where the SYN put it, or else where
    // the last stretch of held bytes without a hole in it begins (what lies
    // before a hole there came before the capture's view of the stream).
    void settle();
    // Moves every held byte `by` places up the stream (down, for a negative
    // `by`), dropping those that would fall before its start.
    void shift(int64_t by);
    // Hands on the next bytes of the stream, and counts those after its end.
    void emit(std::string_view bytes);
    // Keeps bytes that start at stream offset `off` until their turn.
    void hold(uint64_t off, std::string_view bytes);
    // Takes the held bytes at `it` out of the list.
    std::string release(std::map<uint64_t, std::string>::iterator it);
    // Reports the hole in front of the held bytes as a gap and drops
    // everything held.
    void gapNow();
    // The sequence number, relative to the first byte's, of stream offset
    // `off`: past the FIN, one more.
    uint64_t sequenceOffset(uint64_t off) const;
    bool windowPassed(uint64_t packet, int64_t time) const {
        return _packet - packet >= window_packets && _time - time >= window_time;
    }

    Deliver _deliver;
    Gap _gap;
    AfterEnd _after_end;
    // The sequence number of the stream's first byte: from the SYN, or
    // (until the start is known) of the first byte held.
    bool _have_isn = false;
    uint32_t _isn = 0;
    bool _start_known = false;
    uint64_t _next = 0;
    bool _fin_seen = false;
    std::optional<uint64_t> _fin_offset;
    std::map<uint64_t, std::string> _pending;
    uint64_t _held = 0;
    bool _past_gap = false;
    // The clock, and the highest acknowledgement from the other side.
    uint64_t _packet = 0;
    int64_t _time = 0;
    bool _have_ack = false;
    uint32_t _ack = 0;
    // When the first byte was held before the start was known, and when
    // the other side was first seen past the hole at _next.
    uint64_t _first_packet = 0;
    int64_t _first_time = 0;
    bool _hole_acked = false;
    uint64_t _acked_packet = 0;
    int64_t _acked_time = 0;
};

} // namespace replay
