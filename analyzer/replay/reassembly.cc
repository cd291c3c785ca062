#include "reassembly.h"

#include <algorithm>
#include <string>

namespace replay {

void DirectionReassembler::segmentAnyOrder(uint32_t seq, std::string_view payload, bool fin, Carried carried) {
    if ( ! _have_isn ) {
        // Joined mid-stream: the first segment seen starts the direction.
        _have_isn = true;
        _isn = seq;
    }
    // A FIN numbered beyond the window is none of this stream's: its
    // direction goes on.
    if ( fin && ! plausible(seq) ) [[unlikely]]
        fin = false;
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
            emit(payload, carried);
    }
    else if ( start < static_cast<int64_t>(_next) ) {
        // Retransmission, possibly with new bytes at its end.
        uint64_t skip = static_cast<uint64_t>(static_cast<int64_t>(_next) - start);
        end = _next + (payload.size() > skip ? payload.size() - skip : 0);
        if ( payload.size() > skip )
            hold(_next, payload.substr(skip), carried);
    }
    else {
        uint64_t off = static_cast<uint64_t>(start);
        end = off + payload.size();
        if ( ! payload.empty() )
            hold(off, payload, carried);
    }
    if ( fin && ! _fin_offset ) {
        _fin_seen = true;
        _fin_offset = end;
        // Bytes that arrived before the FIN, numbered after it, move up by
        // the FIN's number too.
        for ( auto it = _pending.upper_bound(end); it != _pending.end(); ) {
            uint64_t off = it->first;
            Held held = release(it++);
            hold(off - 1, held.bytes, held.carried);
        }
    }
    drain();
    if ( _held > most_held )
        gapNow();
}

uint64_t DirectionReassembler::holeEnd() const {
    if ( ! _pending.empty() )
        return _pending.begin()->first;
    uint64_t end = std::max(ackedOffset(), _sent_end);
    if ( _fin_offset && *_fin_offset > end )
        end = *_fin_offset;
    return end;
}

void DirectionReassembler::expireHeld(uint32_t packet, int64_t time) {
    if ( _past_gap || (_fin_offset && _next >= *_fin_offset) || holeEnd() <= _next ) {
        // No hole at _next, or none that counts: numbers past what was seen
        // have been caught up with.
        _ack_past = false;
        _sent_past = false;
        return;
    }
    if ( ! _acked ) {
        // The window starts once the other side acknowledges past the hole.
        if ( ackedOffset() > _next ) {
            _acked = true;
            _acked_packet = packet;
            _acked_time = time;
        }
        return;
    }
    // An acknowledgement alone, of bytes that the sender's own numbers do
    // not show, is no loss before the direction ends: it may number the
    // stream otherwise, and the sender's next bytes, in order, are parsed.
    if ( sentBeyond() && packet - _acked_packet >= window_packets && time - _acked_time >= window_time )
        gapNow();
}

void DirectionReassembler::ackPast(uint32_t ack, uint32_t mark) {
    if ( ! plausible(ack) )
        return;
    takeAck(ack, mark);
    if ( ! _ack_past && ackedOffset() > _next )
        _ack_past = true;
}

void DirectionReassembler::sentPast(uint32_t seq) {
    if ( pastNext(seq) <= 0 || ! plausible(seq) )
        return;
    uint64_t off = offsetOf(seq, INT32_MAX);
    if ( off > _sent_end )
        _sent_end = off;
    if ( off > _next )
        _sent_past = true;
}

void DirectionReassembler::gapNow(uint64_t sent) {
    uint64_t end = _pending.empty() ? std::max(holeEnd(), sent) : holeEnd();
    if ( _fin_offset && _next >= *_fin_offset ) {
        // Beyond the end of the stream a hole is none, and what is held
        // comes after the end.
        if ( _held )
            _sink->afterEnd(_side, _held);
    }
    else if ( end > _next ) {
        _past_gap = true;
        _sink->gap(_side, _next, end - _next);
    }
    _pending.clear();
    _held = 0;
    _acked = false;
    _ack_past = false;
    _sent_past = false;
}

void DirectionReassembler::hold(uint64_t off, std::string_view bytes, Carried carried) {
    auto& slot = _pending[off];
    if ( bytes.size() > slot.bytes.size() ) {
        _held += bytes.size() - slot.bytes.size();
        slot.bytes.assign(bytes);
        slot.carried = carried;
    }
}

DirectionReassembler::Held DirectionReassembler::release(std::map<uint64_t, Held>::iterator it) {
    Held held = std::move(it->second);
    _held -= held.bytes.size();
    _pending.erase(it);
    return held;
}

void DirectionReassembler::emit(std::string_view bytes, Carried carried) {
    uint64_t at = _next;
    _next += bytes.size();
    // A hole further on is another one.
    _acked = false;
    if ( ! _fin_offset || _next <= *_fin_offset ) {
        _sink->deliver(_side, bytes, carried);
        return;
    }
    uint64_t own = at < *_fin_offset ? *_fin_offset - at : 0;
    if ( own )
        _sink->deliver(_side, bytes.substr(0, own), carried);
    _sink->afterEnd(_side, bytes.size() - own);
}

void DirectionReassembler::drain() {
    while ( ! _pending.empty() ) {
        auto it = _pending.begin();
        if ( it->first > _next )
            break;
        uint64_t skip = _next - it->first;
        Held held = release(it);
        if ( skip < held.bytes.size() )
            emit(std::string_view(held.bytes).substr(skip), held.carried);
    }
}

void DirectionReassembler::flush(uint64_t sent) {
    while ( ! _pending.empty() ) {
        auto it = _pending.begin();
        if ( it->first > _next ) {
            if ( ! _fin_offset || _next < *_fin_offset ) {
                gapNow();
                return;
            }
            // A hole after the FIN is none in the stream, which has ended:
            // what lies beyond it comes after the end.
            _next = it->first;
        }
        drain();
    }
    // The direction's last bytes, which the capture lost: its FIN, its
    // reset or the other side's acknowledgement shows them.
    if ( ! _past_gap && ! (_fin_offset && _next >= *_fin_offset) && std::max(holeEnd(), sent) > _next )
        gapNow(sent);
}

void DirectionReassembler::reset(uint32_t seq) { flush(_have_isn && plausible(seq) ? offsetOf(seq, INT32_MAX) : 0); }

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
