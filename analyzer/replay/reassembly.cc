#include "reassembly.h"

#include <algorithm>
#include <string>

namespace replay {

void DirectionReassembler::syn(uint32_t seq) {
    if ( _start_known )
        return;
    uint32_t isn = seq + 1; // the SYN takes one sequence number
    if ( _have_isn ) {
        // Bytes came before the SYN: they move to where it puts them, unless
        // it puts them further off than is ever held (a SYN of another
        // connection on the same ports), which leaves them where they are.
        auto by = static_cast<int64_t>(static_cast<int32_t>(_isn - isn));
        if ( by > static_cast<int64_t>(most_held) || by < -static_cast<int64_t>(most_held) )
            return;
        shift(by);
    }
    _have_isn = true;
    _isn = isn;
    _start_known = true;
    _marked = false;
    drain();
}

uint64_t DirectionReassembler::sequenceOffset(uint64_t off) const {
    return _fin_offset && off > *_fin_offset ? off + 1 : off;
}

void DirectionReassembler::segment(uint32_t seq, std::string_view payload, bool fin) {
    if ( ! _have_isn ) {
        // Joined mid-stream: the first segment seen starts the direction,
        // for now.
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
    if ( ! _start_known && start < 0 ) {
        // Before the bytes held so far, while the start is not known: the
        // stream may start here. Not when that is further back than is
        // ever held.
        if ( -start > static_cast<int64_t>(most_held) )
            return;
        shift(-start);
        _isn = seq;
        start = 0;
    }
    uint64_t end;
    if ( start == static_cast<int64_t>(_next) && _pending.empty() && _start_known ) {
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
    if ( ! _start_known ) {
        // The FIN behind bytes held without a hole: the stream is all there.
        bool whole = _fin_offset && ! _pending.empty() && _pending.begin()->first == 0;
        uint64_t reach = 0;
        for ( auto it = _pending.begin(); whole && it != _pending.end(); ++it ) {
            whole = it->first <= reach;
            reach = std::max(reach, it->first + it->second.size());
        }
        if ( (whole && reach >= *_fin_offset) || _held > most_held )
            settle();
        return;
    }
    drain();
    if ( _held > most_held )
        gapNow();
}

void DirectionReassembler::shift(int64_t by) {
    if ( by == 0 )
        return;
    std::map<uint64_t, std::string> moved;
    for ( auto& [off, bytes] : _pending ) {
        int64_t at = static_cast<int64_t>(off) + by;
        if ( at < 0 ) {
            if ( static_cast<int64_t>(bytes.size()) <= -at )
                continue;
            bytes.erase(0, static_cast<size_t>(-at));
            at = 0;
        }
        auto& slot = moved[static_cast<uint64_t>(at)];
        if ( bytes.size() > slot.size() )
            slot = std::move(bytes);
    }
    _pending.swap(moved);
    _held = 0;
    for ( const auto& [off, bytes] : _pending )
        _held += bytes.size();
    if ( _fin_offset )
        _fin_offset = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(*_fin_offset) + by));
}

void DirectionReassembler::settle() {
    _start_known = true;
    _marked = false;
    if ( _pending.empty() )
        return;
    // The last stretch without a hole, within the stream's end if known.
    uint64_t from = 0, reach = 0;
    bool first = true;
    for ( const auto& [off, bytes] : _pending ) {
        if ( _fin_offset && off > *_fin_offset )
            break;
        if ( first || off > reach )
            from = off;
        reach = std::max(reach, off + bytes.size());
        first = false;
    }
    if ( from > 0 ) {
        _isn += static_cast<uint32_t>(from);
        shift(-static_cast<int64_t>(from));
    }
    drain();
    if ( _held > most_held )
        gapNow();
}

void DirectionReassembler::expireHeld(uint32_t packet, int64_t time) {
    if ( ! _start_known ) {
        if ( ! _marked )
            mark(packet, time);
        else if ( windowPassed(packet, time) )
            settle();
        if ( ! _start_known || _pending.empty() )
            return;
    }
    if ( _past_gap || (_fin_offset && _next >= *_fin_offset) )
        return;
    // Held bytes lie beyond a hole at _next.
    if ( ! _marked ) {
        if ( _have_ack && static_cast<int32_t>(_ack - static_cast<uint32_t>(_isn + sequenceOffset(_next))) > 0 )
            mark(packet, time);
        return;
    }
    if ( windowPassed(packet, time) )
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
    _marked = false;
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
    _marked = false;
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
    if ( ! _start_known )
        settle();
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

} // namespace replay
