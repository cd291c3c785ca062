// Reassembly of one TCP direction: in-order delivery across out-of-order
// segments and retransmissions, with gaps reported.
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

    void syn(uint32_t seq);
    // A segment with its payload; `fin` marks the last one. Bytes after the
    // FIN, numbered on it or after it, are no part of the stream: they are
    // counted.
    void segment(uint32_t seq, std::string_view payload, bool fin);
    // Delivers what is still held back, reporting each hole as a gap.
    void flush();

    bool finished() const { return _fin_seen && ! _pending.size() && _fin_offset && _next >= *_fin_offset; }
    uint64_t delivered() const { return _next; }

private:
    void drain();
    // Hands on the next bytes of the stream, and counts those after its end.
    void emit(std::string_view bytes);
    // Keeps bytes that start at stream offset `off` until their turn.
    void hold(uint64_t off, std::string_view bytes);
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
};

} // namespace replay
