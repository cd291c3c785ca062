// Reassembly of one TCP direction: in-order delivery across out-of-order
// segments and retransmissions, with gaps reported. Bytes that arrive
// beyond a hole are held until it is filled; a hole that the capture will
// not fill is a gap, after which the direction delivers and holds nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace replay {

// The acknowledgement that a segment carried for the other direction, where
// it had one: its bytes were sent after the sender had the other side's
// bytes up to there.
struct Carried {
    bool has = false;
    uint32_t ack = 0;
};

class DirectionReassembler {
public:
    // Where a direction's bytes go, with the side the direction was made
    // for: its bytes in order, each stretch with what its segment
    // acknowledged; each hole reported as a gap, and the count of bytes
    // that come after the FIN.
    class Sink {
    public:
        virtual void deliver(int side, std::string_view bytes, Carried carried) = 0;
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
    // The largest window TCP can offer (a 16-bit window shifted by 14).
    static constexpr uint32_t largest_window = uint32_t(65535) << 14;

    // The direction's SYN, which takes one sequence number.
    void syn(uint32_t seq) {
        if ( ! _have_isn )
            _from_syn = true;
        start(seq + 1);
    }
    // The sequence number of the stream's first byte, where it is known
    // before the first segment: it counts only then.
    void start(uint32_t isn) {
        if ( _have_isn )
            return;
        _have_isn = true;
        _isn = isn;
    }
    // Whether a SYN numbered `seq` from this direction's sender opens a
    // connection of its own: the direction has started, and not with a
    // SYN of that number (which would be its SYN sent again).
    bool opensAnew(uint32_t seq) const { return _have_isn && (! _from_syn || seq + 1 != _isn); }
    // A segment with its payload and what it acknowledged; `fin` marks the
    // last one. Bytes after the FIN, numbered on it or after it, are no
    // part of the stream: they are counted.
    void segment(uint32_t seq, std::string_view payload, bool fin, Carried carried = {}) {
        if ( _ack_past ) [[unlikely]]
            refute(seq, carried);
        // The next bytes of a stream that holds nothing back and has not
        // ended, as nearly every segment is: straight through, no copy.
        if ( _have_isn && ! _past_gap && ! _fin_offset && _pending.empty() && ! fin &&
             seq == static_cast<uint32_t>(_isn + _next) ) {
            if ( ! payload.empty() ) {
                _next += payload.size();
                _acked = false;
                _sink->deliver(_side, payload, carried);
            }
            return;
        }
        segmentAnyOrder(seq, payload, fin, carried);
    }
    // A segment of this direction's sender that carries no byte, SYN, FIN
    // or reset, numbered `seq`: the sender's next sequence number. Past the
    // bytes seen (and within the window), it shows bytes that the capture
    // has not shown.
    void sent(uint32_t seq, Carried carried) {
        if ( _ack_past ) [[unlikely]]
            refute(seq, carried);
        if ( _have_isn && ! _past_gap && seq != static_cast<uint32_t>(_isn + sequenceOffset(_next)) ) [[unlikely]]
            sentPast(seq);
    }
    // The other side acknowledges the bytes before `ack` in a segment that
    // ends before its sequence number `mark` (what this direction's sender
    // acknowledges once it has had that segment), offering a window of
    // `window` bytes. A hole that it passes reached the receiver, also one
    // at the end of what the capture shows of the direction (its last
    // segment lost). Where the sender's own numbers show bytes beyond the
    // hole too, and the capture does not fill it within the window, the
    // capture missed it, and it is a gap. An acknowledgement further past
    // the bytes seen than the window the receiver offers is no number of
    // this stream; nor is any, once one has been shown wrong (refute()).
    void ack(uint32_t ack, uint32_t mark = 0, uint32_t window = 0) {
        if ( window > _window )
            _window = window;
        if ( (! _have_ack || static_cast<int32_t>(ack - _ack) > 0) && ! _distrust ) {
            // (Up to the bytes seen, as nearly every acknowledgement is, it
            // is taken as it stands.)
            if ( _have_isn && pastNext(ack) > 0 ) [[unlikely]]
                ackPast(ack, mark);
            else
                takeAck(ack, mark);
        }
    }
    // The acknowledgement of a SYN+ACK: where the direction started with
    // its SYN, it acknowledges that SYN (its number plus one), and at most
    // the bytes the SYN carried; any other says that the other side
    // numbers this stream otherwise, and none of its acknowledgements is
    // believed.
    void synAck(uint32_t ack, uint32_t mark, uint32_t window) {
        if ( _from_syn && (static_cast<int32_t>(ack - _isn) < 0 || pastNext(ack) > 0) )
            _distrust = true;
        this->ack(ack, mark, window);
    }
    // Whether a reset numbered `seq` from this direction's sender is one
    // that its receiver takes: no further past the bytes seen than the
    // window allows (where the direction's start is known).
    bool believesReset(uint32_t seq) const { return ! _have_isn || plausible(seq); }
    // A reset from this direction's sender, numbered `seq`, ends it: what is
    // held goes as flush() hands it on, and the bytes between the last one
    // seen and the reset's number were sent and lost to the capture, a gap.
    void reset(uint32_t seq);
    // After each packet of the connection, with its number in the
    // connection and the capture's time (which does not go back): a hole
    // known to be one (acknowledged past, and the sender's own numbers
    // beyond it) is a gap once its window has passed.
    void expire(uint32_t packet, int64_t time) {
        if ( ! idle() )
            expireHeld(packet, time);
    }
    // Delivers what is still held back, reporting each hole as a gap, and
    // the bytes known to have been sent beyond the last one seen (up to the
    // stream offset `sent` at least) as one too.
    void flush(uint64_t sent = 0);

    // Whether the direction holds no bytes, has seen no FIN and nothing
    // that numbers bytes past those seen: then no hole of it can expire,
    // and it has not finished.
    bool idle() const { return ! _fin_seen && _pending.empty() && ! _ack_past && ! _sent_past; }

    bool finished() const {
        return _fin_seen && (_past_gap || (_pending.empty() && _fin_offset && _next >= *_fin_offset));
    }
    bool finSeen() const { return _fin_seen; }
    // Whether acknowledgement `ack` from the other side covers bytes of
    // this direction beyond all but the last `unparsed` bytes it has
    // delivered (the FIN's number is none), while the direction is parsed
    // and the other side's acknowledgements are believed.
    bool covers(uint32_t ack, uint64_t unparsed = 0) const {
        if ( ! _have_isn || _past_gap || _distrust )
            return false;
        auto d = pastNext(ack);
        if ( d > 0 ) [[unlikely]]
            return unparsed > 0 || coversPast(ack);
        return static_cast<int64_t>(d) > -static_cast<int64_t>(unparsed);
    }
    uint64_t delivered() const { return _next; }
    // The bytes held back beyond a hole.
    uint64_t held() const { return _held; }
    // Whether the direction has had a gap, after which it takes nothing.
    bool pastGap() const { return _past_gap; }
    // Whether the other side's acknowledgements have been shown not to be
    // numbers of this stream.
    bool distrusts() const { return _distrust; }

private:
    void takeAck(uint32_t ack, uint32_t mark) {
        _ack_before = _have_ack ? _ack : ack;
        _ack = ack;
        _ack_mark = mark;
        _have_ack = true;
    }
    // An acknowledgement past the bytes seen: taken where it is plausible.
    void ackPast(uint32_t ack, uint32_t mark);
    // Whether `ack`, past the bytes seen, covers bytes the stream may have.
    bool coversPast(uint32_t ack) const { return plausible(ack) && offsetOf(ack, INT32_MAX) > _next; }
    void segmentAnyOrder(uint32_t seq, std::string_view payload, bool fin, Carried carried);
    void drain();
    void expireHeld(uint32_t packet, int64_t time);
    void sentPast(uint32_t seq);
    // A segment of the sender, numbered `seq` and acknowledging `carried`,
    // while the other side acknowledges past the bytes seen. Where the
    // sender had the segment that carried that acknowledgement (it
    // acknowledges its mark) and still numbers from below it, it had not
    // sent what the acknowledgement claims: a sender never sends again
    // what its receiver has acknowledged. Then the other side numbers this
    // stream otherwise, and none of its acknowledgements is believed.
    void refute(uint32_t seq, Carried carried) {
        if ( carried.has && static_cast<int32_t>(carried.ack - _ack_mark) >= 0 &&
             static_cast<int32_t>(_ack - seq) > 1 ) {
            _distrust = true;
            _ack_past = false;
            _acked = false;
        }
    }
    // The stream offset that sequence number `seq` stands for, where it
    // lies up to `reach` past the next byte due (else _next): the FIN's
    // number is no byte, and the stream has none past it.
    uint64_t offsetOf(uint32_t seq, int64_t reach) const {
        auto d = pastNext(seq);
        if ( d <= 0 || d > reach )
            return _next;
        uint64_t off = _next + static_cast<uint64_t>(d);
        if ( _fin_offset && _next <= *_fin_offset && off > *_fin_offset )
            off = *_fin_offset;
        return off;
    }
    // The stream offset past the last byte that the sender's own numbers
    // show: the bytes delivered and held, its FIN, its segments without
    // bytes.
    uint64_t seenEnd() const {
        uint64_t end = std::max(_next, _sent_end);
        if ( ! _pending.empty() ) {
            const auto& [off, last] = *_pending.rbegin();
            end = std::max(end, off + last.bytes.size());
        }
        return _fin_offset ? std::max(end, *_fin_offset) : end;
    }
    // Whether sequence number `seq` lies no further past what the sender
    // is seen to have sent than the window that the other side offers (the
    // largest TCP can offer, where it has offered none yet): a sender never
    // sends beyond its receiver's window, so a number beyond is none of
    // this stream's (another stream's, another numbering's, or made up).
    bool plausible(uint32_t seq) const {
        auto d = pastNext(seq);
        return d <= 0 || static_cast<uint64_t>(d) <= seenEnd() - _next + (_window ? _window : largest_window);
    }
    // How far the other side acknowledges: up to the offset returned. A FIN
    // that the capture did not show takes a number too: where the last
    // acknowledgement is one past the one before it, that number is taken
    // for the FIN's. (So a FIN that the capture lost is no gap; a single
    // byte lost at the end of a direction that sends no FIN is not seen.)
    // Nothing is acknowledged of a direction whose start is not known: no
    // byte of it is known to be missing.
    uint64_t ackedOffset() const {
        if ( ! _have_ack || ! _have_isn || _distrust )
            return _next;
        uint32_t a = ! _fin_seen && _ack == _ack_before + 1 ? _ack_before : _ack;
        return plausible(a) ? offsetOf(a, INT32_MAX) : _next;
    }
    // Whether the sender's own numbers show bytes beyond the hole at _next:
    // bytes held, its FIN, a segment numbered past it.
    bool sentBeyond() const { return ! _pending.empty() || (_fin_offset && *_fin_offset > _next) || _sent_end > _next; }
    // Where the hole at _next ends: at the first bytes held, else as far as
    // the sender is known to have sent (its FIN, its reset, its own numbers,
    // the other side's acknowledgement); no further than _next where there
    // is none.
    uint64_t holeEnd() const;
    // Bytes held beyond a hole, with what their segment acknowledged.
    struct Held {
        std::string bytes;
        Carried carried;
    };
    // Hands on the next bytes of the stream, and counts those after its end.
    void emit(std::string_view bytes, Carried carried);
    // Keeps bytes that start at stream offset `off` until their turn.
    void hold(uint64_t off, std::string_view bytes, Carried carried);
    // Takes the held bytes at `it` out of the list.
    Held release(std::map<uint64_t, Held>::iterator it);
    // Reports the hole at _next as a gap (where nothing is held, up to
    // `sent` at least) and drops everything held.
    void gapNow(uint64_t sent = 0);
    // The sequence number, relative to the first byte's, of stream offset
    // `off`: past the FIN, one more. (Inline: each acknowledgement that
    // moves on and each delivery that carries one asks it.)
    uint64_t sequenceOffset(uint64_t off) const { return _fin_offset && off > *_fin_offset ? off + 1 : off; }
    // How far sequence number `seq` lies past that of the next byte due (0
    // or below where it does not).
    int32_t pastNext(uint32_t seq) const {
        return static_cast<int32_t>(seq - static_cast<uint32_t>(_isn + sequenceOffset(_next)));
    }

    // Kept small: a hundred thousand connections that never end hold two
    // each.
    Sink* _sink;
    uint8_t _side;
    bool _have_isn = false;
    // Whether the direction started with its SYN.
    bool _from_syn = false;
    bool _fin_seen = false;
    bool _past_gap = false;
    bool _have_ack = false;
    // Set once the other side has acknowledged past the bytes seen; kept
    // until a look at the hole finds it filled.
    bool _ack_past = false;
    // Set once a segment of the sender without bytes is numbered past the
    // bytes seen; kept likewise.
    bool _sent_past = false;
    // Set once the other side's acknowledgements have been shown to number
    // this stream otherwise: from then on none is believed.
    bool _distrust = false;
    // Set while the hole at _next is acknowledged past by the other side:
    // since the end of packet _acked_packet, at capture time _acked_time.
    // It is known to be one once the sender's own numbers show bytes
    // beyond it too.
    bool _acked = false;
    uint32_t _isn = 0;
    // The highest acknowledgement from the other side believed, the one
    // before it, and the mark of the segment that carried it.
    uint32_t _ack = 0;
    uint32_t _ack_before = 0;
    uint32_t _ack_mark = 0;
    // The largest window the other side has offered, in bytes (0: none).
    uint32_t _window = 0;
    uint32_t _acked_packet = 0;
    int64_t _acked_time = 0;
    uint64_t _next = 0;
    // The stream offset up to which the sender's segments without bytes
    // show it has sent.
    uint64_t _sent_end = 0;
    std::optional<uint64_t> _fin_offset;
    std::map<uint64_t, Held> _pending;
    uint64_t _held = 0;
};

// Where a direction starts whose SYN the capture does not show, from its
// first segments (their sequence numbers and lengths, in capture order):
// at the first byte of any of them, looking no further back than
// DirectionReassembler::most_held from the first segment.
uint32_t startWithoutSyn(const std::vector<std::pair<uint32_t, uint32_t>>& segments);

} // namespace replay
