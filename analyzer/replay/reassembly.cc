#include "reassembly.h"

#include <algorithm>
#include <string>

namespace replay {

uint64_t DirectionReassembler::sequenceOffset(uint64_t off) const {
    return _fin_offset && off > *_fin_offset ? off + 1 : off;
}

void DirectionReassembler::segmentAnyOrder(uint32_t seq, std::string_view payload, bool fin) {
    if ( ! _have_isn ) {
        // Joined mid-stream: the first segment seen starts the direction.
        _have_isn = true;
        _isn = seq;
    }
    if ( _past_gap ) {
        // Nothing after a gap is parsed, so nothing is kept: only the end
        // of the direction counts.
        _fin_seen = _fin_seen || fin;
        return;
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
            uint64_t off = it->first;
            std::string bytes = release(it++);
            hold(off - 1, bytes);
        }
    }
    drain();
    if ( _held > most_held )
        gapNow();
}

void DirectionReassembler::expireHeld(uint32_t packet, int64_t time) {
    if ( _past_gap || (_fin_offset && _next >= *_fin_offset) )
        return;
    // Held bytes lie beyond a hole at _next.
    if ( ! _acked ) {
        if ( _have_ack && static_cast<int32_t>(_ack - static_cast<uint32_t>(_isn + sequenceOffset(_next))) > 0 ) {
            _acked = true;
            _acked_packet = packet;
            _acked_time = time;
        }
        return;
    }
    if ( packet - _acked_packet >= window_packets && time - _acked_time >= window_time )
        gapNow();
}

void DirectionReassembler::gapNow() {
    if ( _pending.empty() )
        return;
    if ( _fin_offset && _next >= *_fin_offset ) {
        // Beyond the end of the stream a hole is none, and what is held
        // comes after the end.
        _sink->afterEnd(_side, _held);
    }
    else {
        _past_gap = true;
        _sink->gap(_side, _next, _pending.begin()->first - _next);
    }
    _pending.clear();
    _held = 0;
    _acked = false;
}

void DirectionReassembler::hold(uint64_t off, std::string_view bytes) {
    auto& slot = _pending[off];
    if ( bytes.size() > slot.size() ) {
        _held += bytes.size() - slot.size();
        slot.assign(bytes);
    }
}

std::string DirectionReassembler::release(std::map<uint64_t, std::string>::iterator it) {
    std::string bytes = std::move(it->second);
    _held -= bytes.size();
    _pending.erase(it);
    return bytes;
}

void DirectionReassembler::emit(std::string_view bytes) {
    uint64_t at = _next;
    _next += bytes.size();
    // A hole further on is another one.
    _acked = false;
    if ( ! _fin_offset || _next <= *_fin_offset ) {
        _sink->deliver(_side, bytes);
        return;
    }
    uint64_t own = at < *_fin_offset ? *_fin_offset - at : 0;
    if ( own )
        _sink->deliver(_side, bytes.substr(0, own));
    _sink->afterEnd(_side, bytes.size() - own);
}

void DirectionReassembler::drain() {
    while ( ! _pending.empty() ) {
        auto it = _pending.begin();
        if ( it->first > _next )
            break;
        uint64_t skip = _next - it->first;
        std::string data = release(it);
        if ( skip < data.size() )
            emit(std::string_view(data).substr(skip));
    }
}

void DirectionReassembler::flush() {
    while ( ! _pending.empty() ) {
        auto it = _pending.begin();
        if ( it->first > _next ) {
            if ( ! _fin_offset || _next < *_fin_offset ) {
                gapNow();
                return;
            }
            // A hole after the FIN is none in the stream, which has ended:
            // what lies beyond it comes after the end as well.
            _next = it->first;
        }
        drain();
    }
}

uint32_t startWithoutSyn(const std::vector<std::pair<uint32_t, uint32_t>>& segments) {
    // Relative to the first segment's sequence number.
    const int64_t reach_back = static_cast<int64_t>(DirectionReassembler::most_held);
    int64_t start = 0;
    for ( const auto& [seq, len] : segments ) {
        int64_t from = static_cast<int32_t>(seq - segments.front().first);
        if ( len && from >= -reach_back && from < start )
            start = from;
    }
    return segments.empty() ? 0 : segments.front().first + static_cast<uint32_t>(start);
}

} // namespace replay
