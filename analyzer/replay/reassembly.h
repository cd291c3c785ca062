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

    DirectionReassembler(Deliver d, Gap g) : _deliver(std::move(d)), _gap(std::move(g)) {}

    void syn(uint32_t seq);
    // A segment with its payload; `fin` marks the last one.
    void segment(uint32_t seq, std::string_view payload, bool fin);
    // Delivers what is still held back, reporting each hole as a gap.
    void flush();

    bool finished() const { return _fin_seen && ! _pending.size() && _fin_offset && _next >= *_fin_offset; }
    uint64_t delivered() const { return _next; }

private:
    void drain();

    Deliver _deliver;
    Gap _gap;
    bool _have_isn = false;
    uint32_t _isn = 0;
    uint64_t _next = 0;
    bool _fin_seen = false;
    std::optional<uint64_t> _fin_offset;
    std::map<uint64_t, std::string> _pending;
};

} // namespace replay
