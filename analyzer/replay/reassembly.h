// Reassembly of one TCP direction: in-order delivery across out-of-order
// segments and retransmissions, with gaps reported. Bytes that arrive
// beyond a hole are held until it is filled; a hole that the capture will
// not fill is a gap, after which the direction delivers and holds nothing.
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

    // Bytes held beyond a hole at most: past them the hole is a gap.
    static constexpr uint64_t most_held = uint64_t(4) << 20;

    void syn(uint32_t seq);
    // A segment with its payload; `fin` marks the last one. Bytes after the
    // FIN, numbered on it or after it, are no part of the stream: they are
    // counted.
    void segment(uint32_t seq, std::string_view payload, bool fin);
    // The other side acknowledges the bytes before `ack`: a hole that it
    // passes reached the receiver, and the capture missed it. It is a gap.
    void ack(uint32_t ack) {
        if ( ! _pending.empty() )
            ackPastHole(ack);
    }
    // Delivers what is still held back, reporting each hole as a gap.
    void flush();

    bool finished() const {
        return _fin_seen && (_past_gap || (_pending.empty() && _fin_offset && _next >= *_fin_offset));
    }
    uint64_t delivered() const { return _next; }
    // The bytes held back beyond a hole.
    uint64_t held() const { return _held; }
    // Whether the direction has had a gap, after which it takes nothing.
    bool pastGap() const { return _past_gap; }

private:
    void drain();
    void ackPastHole(uint32_t ack);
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

    Deliver _deliver;
    Gap _gap;
    AfterEnd _after_end;
    bool _have_isn = false;
    uint32_t _isn = 0;
    uint64_t _next = 0;
    bool _fin_seen = false;
    std::optional<uint64_t> _fin_offset;
    std::map<uint64_t, std::string> _pending;
    uint64_t _held = 0;
    bool _past_gap = false;
};

} // namespace replay
