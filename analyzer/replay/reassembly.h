// Reassembly of one TCP direction: in-order delivery across out-of-order
// segments and retransmissions, with gaps reported. Bytes that arrive
// beyond a hole are held until it is filled; a hole that the capture will
// not fill is a gap, after which the direction delivers and holds nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace replay {

class DirectionReassembler {
public:
    // Where a direction's bytes go, with the side the direction was made
    // for: its bytes in order, each hole reported as a gap, and the count
    // of bytes that come after the FIN.
    class Sink {
    public:
        virtual void deliver(int side, std::string_view bytes) = 0;
        virtual void gap(int side, uint64_t offset, uint64_t length) = 0;
        virtual void afterEnd(int side, uint64_t length) = 0;

    protected:
        ~Sink() = default;
    };

    DirectionReassembler(Sink& sink, int side) : _sink(&sink), _side(static_cast<uint8_t>(side)) {}

    // Bytes held beyond a hole at most: past them the hole is a gap.
    static constexpr uint64_t most_held = uint64_t(4) << 20;
    // How long the capture may take to fill a hole that the other side
    // has acknowledged past: the connection's next `window_packets` packets
    // and `window_time` microseconds of capture time, both.
    static constexpr uint64_t window_packets = 16;
    static constexpr int64_t window_time = 1'000'000;

    void syn(uint32_t seq) { start(seq + 1); } // the SYN takes one sequence number
    // The sequence number of the stream's first byte, where it is known
    // before the first segment: it counts only then.
    void start(uint32_t isn) {
        if ( _have_isn )
            return;
        _have_isn = true;
        _isn = isn;
    }
    // A segment with its payload; `fin` marks the last one. Bytes after the
    // FIN, numbered on it or after it, are no part of the stream: they are
    // counted.
    void segment(uint32_t seq, std::string_view payload, bool fin) {
        // The next bytes of a stream that holds nothing back and has not
        // ended, as nearly every segment is: straight through, no copy.
        if ( _have_isn && ! _past_gap && ! _fin_offset && _pending.empty() && ! fin &&
             seq == static_cast<uint32_t>(_isn + _next) ) {
            if ( ! payload.empty() ) {
                _next += payload.size();
                _acked = false;
                _sink->deliver(_side, payload);
            }
            return;
        }
        segmentAnyOrder(seq, payload, fin);
    }
    // The other side acknowledges the bytes before `ack`: a hole that it
    // passes reached the receiver. Unless the capture fills it within the
    // window, the capture missed it, and it is a gap.
    void ack(uint32_t ack) {
        if ( ! _have_ack || static_cast<int32_t>(ack - _ack) > 0 ) {
            _ack = ack;
            _have_ack = true;
        }
    }
    // After each packet of the connection, with its number in the
    // connection and the capture's time (which does not go back): a hole
    // acknowledged past is a gap once its window has passed.
    void expire(uint32_t packet, int64_t time) {
        if ( ! _pending.empty() )
            expireHeld(packet, time);
    }
    // Delivers what is still held back, reporting each hole as a gap.
    void flush();

    // Whether the direction holds no bytes and has seen no FIN: then no
    // hole of it can expire, and it has not finished.
    bool idle() const { return ! _fin_seen && _pending.empty(); }

    bool finished() const {
        return _fin_seen && (_past_gap || (_pending.empty() && _fin_offset && _next >= *_fin_offset));
    }
    uint64_t delivered() const { return _next; }
    // The bytes held back beyond a hole.
    uint64_t held() const { return _held; }
    // Whether the direction has had a gap, after which it takes nothing.
    bool pastGap() const { return _past_gap; }

private:
    void segmentAnyOrder(uint32_t seq, std::string_view payload, bool fin);
    void drain();
    void expireHeld(uint32_t packet, int64_t time);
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

    // Kept small: a hundred thousand connections that never end hold two
    // each.
    Sink* _sink;
    uint8_t _side;
    bool _have_isn = false;
    bool _fin_seen = false;
    bool _past_gap = false;
    bool _have_ack = false;
    // Set while the other side is known to be past the hole at _next: since
    // the end of packet _acked_packet, at capture time _acked_time.
    bool _acked = false;
    uint32_t _isn = 0;
    // The highest acknowledgement from the other side.
    uint32_t _ack = 0;
    uint32_t _acked_packet = 0;
    int64_t _acked_time = 0;
    uint64_t _next = 0;
    std::optional<uint64_t> _fin_offset;
    std::map<uint64_t, std::string> _pending;
    uint64_t _held = 0;
};

// Where a direction starts whose SYN the capture does not show, from its
// first segments (their sequence numbers and lengths, in capture order):
// at the first byte of any of them, looking no further back than
// DirectionReassembler::most_held from the first segment.
uint32_t startWithoutSyn(const std::vector<std::pair<uint32_t, uint32_t>>& segments);

} // namespace replay
