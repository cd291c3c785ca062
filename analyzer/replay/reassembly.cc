#include "reassembly.h"

#include <string>

namespace replay {

void DirectionReassembler::syn(uint32_t seq) {
    if ( _have_isn )
        return;
    _have_isn = true;
    _isn = seq + 1; // the SYN takes one sequence number
}

uint64_t DirectionReassembler::sequenceOffset(uint64_t off) const {
    return _fin_offset && off > *_fin_offset ? off + 1 : off;
}

void DirectionReassembler::segment(uint32_t seq, std::string_view payload, bool fin) {
    if ( ! _have_isn ) {
        // Joined mid-stream: the first segment seen starts the direction.
        _have_isn = true;
        _isn = seq;
    }
    // Where the segment starts, counted in bytes of the stream. The FIN
    // takes a sequence number but is no byte of the stream: bytes that a
    // sender numbers after its FIN follow the stream's last byte directly,
    // as do bytes that it numbers on the FIN itself.
    uint64_t next_seq = sequenceOffset(_next);
    int32_t diff = static_cast<int32_t>(seq - static_cast<uint32_t>(_isn + next_seq));
    int64_t start = static_cast<int64_t>(next_seq) + diff;
    if ( _fin_offset && start > static_cast<int64_t>(*_fin_offset) )
        start--;
    uint64_t end;
    if ( start == static_cast<int64_t>(_next) && _pending.empty() ) {
        // In order with nothing held back: straight through, no copy.
        end = _next + payload.size();
        if ( ! payload.empty() )
            emit(payload);
    }
    else if ( start < static_cast<int64_t>(_next) ) {
        // Retransmission, possibly with new bytes at its end.
        uint64_t skip = static_cast<uint64_t>(static_cast<int64_t>(_next) - start);
        end = _next + (payload.size() > skip ? payload.size() - skip : 0);
        if ( payload.size() > skip )
            hold(_next, payload.substr(skip));
    }
    else {
        uint64_t off = static_cast<uint64_t>(start);
        end = off + payload.size();
        if ( ! payload.empty() )
            hold(off, payload);
    }
    if ( fin && ! _fin_offset ) {
        _fin_seen = true;
        _fin_offset = end;
        // Bytes that arrived before the FIN, numbered after it, move up by
        // the FIN's number too.
        for ( auto it = _pending.upper_bound(end); it != _pending.end(); ) {
            auto node = _pending.extract(it++);
            std::string bytes = std::move(node.mapped());
            hold(node.key() - 1, bytes);
        }
    }
    drain();
}

void DirectionReassembler::hold(uint64_t off, std::string_view bytes) {
    auto& slot = _pending[off];
    if ( bytes.size() > slot.size() )
        slot.assign(bytes);
}

void DirectionReassembler::emit(std::string_view bytes) {
    uint64_t at = _next;
    _next += bytes.size();
    if ( ! _fin_offset || _next <= *_fin_offset ) {
        _deliver(bytes);
        return;
    }
    uint64_t own = at < *_fin_offset ? *_fin_offset - at : 0;
    if ( own )
        _deliver(bytes.substr(0, own));
    _after_end(bytes.size() - own);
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
            emit(data);
        }
        else
            _pending.erase(it);
    }
}

void DirectionReassembler::flush() {
    while ( ! _pending.empty() ) {
        auto it = _pending.begin();
        if ( it->first > _next ) {
            // A hole after the FIN is none in the stream, which has ended:
            // what lies beyond it comes after the end as well.
            if ( ! _fin_offset || _next < *_fin_offset )
                _gap(_next, it->first - _next);
            _next = it->first;
        }
        drain();
    }
}

} // namespace replay
