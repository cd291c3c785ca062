#include "reassembly.h"

namespace replay {

void DirectionReassembler::syn(uint32_t seq) {
    if ( _have_isn )
        return;
    _have_isn = true;
    _isn = seq + 1; // the SYN takes one sequence number
}

void DirectionReassembler::segment(uint32_t seq, std::string_view payload, bool fin) {
    if ( ! _have_isn ) {
        // Joined mid-stream: the first segment seen starts the direction.
        _have_isn = true;
        _isn = seq;
    }
    uint32_t expected = static_cast<uint32_t>(_isn + _next);
    int32_t diff = static_cast<int32_t>(seq - expected);
    uint64_t end;
    if ( diff == 0 && _pending.empty() ) {
        // In order with nothing held back: straight through, no copy.
        end = _next + payload.size();
        if ( ! payload.empty() ) {
            _next = end;
            _deliver(payload);
        }
    }
    else if ( diff < 0 ) {
        // Retransmission, possibly with new bytes at its end.
        uint64_t skip = static_cast<uint64_t>(-static_cast<int64_t>(diff));
        end = _next + (payload.size() > skip ? payload.size() - skip : 0);
        if ( payload.size() > skip )
            _pending.emplace(_next, std::string(payload.substr(skip)));
    }
    else {
        uint64_t off = _next + static_cast<uint64_t>(diff);
        end = off + payload.size();
        if ( ! payload.empty() ) {
            auto& slot = _pending[off];
            if ( payload.size() > slot.size() )
                slot.assign(payload);
        }
    }
    if ( fin ) {
        _fin_seen = true;
        _fin_offset = end;
    }
    drain();
}

void DirectionReassembler::drain() {
    while ( ! _pending.empty() ) {
        auto it = _pending.begin();
        if ( it->first > _next )
            break;
        uint64_t skip = _next - it->first;
        if ( skip < it->second.size() ) {
            std::string data = it->second.substr(skip);
            _pending.erase(it);
            _next += data.size();
            _deliver(data);
        }
        else
            _pending.erase(it);
    }
}

void DirectionReassembler::flush() {
    while ( ! _pending.empty() ) {
        auto it = _pending.begin();
        if ( it->first > _next ) {
            _gap(_next, it->first - _next);
            _next = it->first;
        }
        drain();
    }
}

} // namespace replay
