// telnet-replay: loads the analyzer module into the host stand-in and runs
// captures or hex scripts through it, one output line per event,
// confirmation and rejection.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "hilti/rt/module.h"
#include "hilti/rt/pool.h"
#include "output.h"
#include "pcap_source.h"
#include "reassembly.h"
#include "script.h"
#include "zeek/spicy/rt.h"
#include "zeekhost/declarations.h"
#include "zeekhost/host.h"

namespace {

const char* usage =
    "usage: telnet-replay [options] CAPTURE.pcap   (- reads the capture from standard input)\n"
    "       telnet-replay [options] --script FILE\n"
    "options:\n"
    "  --chunk N            split every delivery into pieces of N bytes\n"
    "  --print FILE         write the parsers' debug lines to FILE (- for standard output)\n"
    "  --module PATH        the analyzer module (default: ../lib/libtelnet.so beside the program)\n"
    "  --analyzer NAME      the analyzer to run (default: spicy::Telnet)\n"
    "  --events FILE        event declarations (default: telnet.zeek beside the module, if present)\n"
    "  --no-handlers        declare the events without handlers\n"
    "  --port N             analyze only TCP connections with port N on either side;\n"
    "                       without it every TCP connection is taken as Telnet, so give\n"
    "                       --port 23 for a capture that holds other traffic too\n"
    "                       (where the capture does not show a connection's handshake,\n"
    "                       the side on port N is the responder)\n"
    "  --dump-streams PFX   write each connection's reassembled directions to PFX.N.orig / PFX.N.resp\n"
    "  --quiet              print nothing on standard output\n"
    "script format (--script FILE), one step a line, for the connection\n"
    "10.0.0.1:1025 -> 10.0.0.2:23:\n"
    "  > ff fb 18           bytes from the originator: hex pairs, blanks between them optional\n"
    "  < \"login: \" 0d 0a    bytes from the responder; quoted text takes the escapes\n"
    "                       \\r \\n \\t \\0 \\xHH, and \\c for any other character c\n"
    "  > eod                end of the originator's data (< eod: of the responder's)\n"
    "  # text               a comment line; blank lines are skipped\n"
    "both directions end when the script ends.\n";

struct Options {
    size_t chunk = 0;
    std::string print;
    std::string module;
    std::string analyzer = "spicy::Telnet";
    std::string events;
    bool no_handlers = false;
    int port = -1;
    std::string dump;
    bool quiet = false;
    std::string script;
    std::string capture;
};

// Appends the event's arguments to `s`.
void describeArgs(const zeek::Args& args, std::string& s) {
    for ( size_t i = 0; i < args.size(); i++ ) {
        s += i ? ", " : " ";
        args[i]->Describe(s);
    }
}

// A connection's two endpoints as its packets carry them, the same for
// both directions: the endpoint that sorts first (address, then port)
// comes first. Made, hashed and compared in whole words, and hashed once
// as it is made: every segment looks it up, and a connection's first and
// last segments more than once.
struct ConnKey {
    // The first endpoint's address, the second's, then both ports and the
    // address size.
    std::array<uint64_t, 5> w{};
    uint64_t hash = 0;
    // Whether the segment's source is the key's first endpoint.
    bool src_first = true;

    ConnKey() = default;
    ConnKey(const replay::Address& src, uint16_t sport, const replay::Address& dst, uint16_t dport) {
        uint64_t a[2], b[2];
        std::memcpy(a, src.bytes, 16);
        std::memcpy(b, dst.bytes, 16);
        // The addresses sort as their bytes do: as words in network order.
        uint64_t a0 = __builtin_bswap64(a[0]), b0 = __builtin_bswap64(b[0]);
        uint64_t a1 = __builtin_bswap64(a[1]), b1 = __builtin_bswap64(b[1]);
        src_first = a0 != b0 ? a0 < b0 : a1 != b1 ? a1 < b1 : sport <= dport;
        const uint64_t* first = src_first ? a : b;
        const uint64_t* second = src_first ? b : a;
        w = {first[0], first[1], second[0], second[1],
             uint64_t(src_first ? sport : dport) << 48 | uint64_t(src_first ? dport : sport) << 32 | src.size};
        auto mix = [](uint64_t h, uint64_t x) {
            h = (h ^ x) * 0x9e3779b97f4a7c15;
            return h ^ (h >> 29);
        };
        hash = mix(mix(mix(mix(mix(0, w[0]), w[1]), w[2]), w[3]), w[4]);
    }
    bool operator==(const ConnKey& o) const {
        return ((w[0] ^ o.w[0]) | (w[1] ^ o.w[1]) | (w[2] ^ o.w[2]) | (w[3] ^ o.w[3]) | (w[4] ^ o.w[4])) == 0;
    }
};

struct ConnKeyHash {
    size_t operator()(const ConnKey& k) const { return k.hash; }
};

class Replay;

// A segment as a connection takes it, from the first endpoint of the
// connection's key (side 0) or from the second.
struct Piece {
    int side = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    bool syn = false;
    bool has_ack = false;
    bool fin = false;
    bool rst = false;
    std::string_view payload;
};

// A connection's first packets that carry bytes, kept until the start of
// its directions is known: until the handshake shows it (a SYN and a
// SYN+ACK), a FIN or a reset comes, more than a direction ever holds
// wait, or the next DirectionReassembler::window_packets packets of the
// connection and window_time of capture time have passed. Then its sides
// are those of the handshake, if it came, and each direction without its
// SYN starts at the earliest byte of its first segments; the packets go on
// as they came. (A SYN or SYN+ACK without bytes goes on at once: it says
// where its direction starts and delivers nothing.)
struct EarlyPackets {
    struct Packet {
        Piece piece;
        std::string payload;
        uint32_t number;
        int64_t time;
    };
    std::vector<Packet> packets;
    uint64_t bytes = 0;
};

// Bytes that wait for the other direction's. A segment whose
// acknowledgement covers bytes of the other side that have not reached the
// parse yet was sent after its sender had those bytes, though the capture
// shows it first: its bytes wait until the other side's bytes up to there
// have gone to the parse, and so do the bytes of the connection that come
// after them and depend on them (those of the same side, and those of the
// other side that acknowledge them), so that what one side negotiates
// reaches the parse before what the other sent in answer. They wait no
// longer than a hole does (the connection's next
// DirectionReassembler::window_packets packets and window_time, both), nor
// past DirectionReassembler::most_held bytes, a gap or the end of the
// connection.
struct CrossWait {
    struct Piece {
        int side = 0;
        std::string bytes;
        replay::Carried carried;
        uint32_t packet = 0;
        int64_t time = 0;
    };
    // In the order they are due, the first at `head`.
    std::vector<Piece> pieces;
    size_t head = 0;
    // The bytes that wait, of each side and in all.
    uint64_t side_bytes[2] = {0, 0};
    uint64_t bytes = 0;
};

// One analyzed connection with its two reassembled directions, which hand
// their bytes to it.
struct Conn : replay::DirectionReassembler::Sink {
    Replay* replay = nullptr;
    std::unique_ptr<zeekhost::Connection> conn;
    // The directions by their sender: the first endpoint of the
    // connection's key, then the second.
    replay::DirectionReassembler dir[2]{{*this, 0}, {*this, 1}};
    std::string orig_h, resp_h;
    uint16_t orig_p = 0, resp_p = 0;
    bool ended[2] = {false, false};
    // Bytes given to the parse, and bytes that came after the direction had
    // ended (a FIN, an RST, a script's eod) and were left out.
    uint64_t delivered[2] = {0, 0};
    uint64_t after_end[2] = {0, 0};
    std::string dumped[2];
    size_t index = 0;
    // Whether the originator is the first endpoint of the connection's key,
    // and where the connection is in the list of open ones.
    bool orig_first = true;
    size_t slot = 0;
    // The packets seen of it; whether the start of its directions is
    // known, and until then the sides that sent a SYN (bit 0 for side 0,
    // bit 1 for side 1), the side that the first of them shows as the
    // originator (or -1), and its packets that wait.
    uint32_t packets = 0;
    bool settled = false;
    // Whether both directions have seen their FIN while one of them has not
    // ended (it waits for bytes in front of its FIN, or for the other
    // side's).
    bool closing = false;
    uint8_t syns = 0;
    int8_t orig_side = -1;
    std::unique_ptr<EarlyPackets> early;
    // Bytes that wait for the other side's, where some do; the packet of
    // the connection that goes through now, and its capture time.
    std::unique_ptr<CrossWait> wait;
    uint32_t now_packet = 0;
    int64_t now_time = 0;

    // Its parse goes first, while what its errors name is still there.
    ~Conn() { conn.reset(); }

    void deliver(int side, std::string_view bytes, replay::Carried carried) override;
    void gap(int side, uint64_t offset, uint64_t length) override;
    void afterEnd(int side, uint64_t length) override;

    // Whether bytes of `side` wait.
    bool waiting(int side) const { return wait && wait->side_bytes[side]; }
    // Whether bytes of `side` that acknowledge `carried` must wait: those of
    // the other side that it covers have not all gone to the parse.
    bool mustWait(int side, replay::Carried carried) const {
        return carried.has && dir[1 - side].covers(carried.ack, wait ? wait->side_bytes[1 - side] : 0);
    }

    // Whether the direction that the key's first endpoint (0) or second
    // (1) sends is the originator's.
    bool isOrig(int side) const { return (side == 0) == orig_first; }
    replay::DirectionReassembler& direction(bool is_orig) { return dir[is_orig == orig_first ? 0 : 1]; }

    // The connection as the events print it.
    std::string text() const {
        return fmt::format("[orig_h={}, orig_p={}/tcp, resp_h={}, resp_p={}/tcp]", orig_h, orig_p, resp_h, resp_p);
    }
};

class Replay {
public:
    Replay(const Options& o, replay::Output& out) : _o(o), _out(out) {}

    std::unique_ptr<Conn> open(const std::string& oh, uint16_t op, const std::string& rh, uint16_t rp) {
        auto c = std::make_unique<Conn>();
        c->orig_h = oh;
        c->orig_p = op;
        c->resp_h = rh;
        c->resp_p = rp;
        c->index = _count++;
        c->replay = this;
        attach(*c);
        return c;
    }

    // The originator becomes the responder and the other way round; the
    // connection's parse starts afresh (it has had no byte yet).
    void swapSides(Conn& c) {
        c.orig_first = ! c.orig_first;
        std::swap(c.orig_h, c.resp_h);
        std::swap(c.orig_p, c.resp_p);
        c.conn.reset();
        attach(c);
    }

    void deliver(Conn& c, bool is_orig, std::string_view d) {
        int i = is_orig ? 0 : 1;
        // A stream that has ended takes nothing more; the bytes are counted
        // and the replay goes on.
        if ( c.ended[i] ) {
            afterEnd(c, is_orig, d.size());
            return;
        }
        c.delivered[i] += d.size();
        if ( ! _o.dump.empty() )
            c.dumped[i].append(d);
        size_t step = _o.chunk ? _o.chunk : d.size();
        for ( size_t i = 0; i < d.size(); i += step )
            c.conn->deliver(is_orig, d.data() + i, std::min(step, d.size() - i));
    }

    static void afterEnd(Conn& c, bool is_orig, uint64_t n) {
        c.after_end[is_orig ? 0 : 1] += n;
    }

    // After a gap the parse cannot go on: its input ends there, and the
    // direction's reassembler delivers nothing more. The direction itself
    // ends with its FIN, as before.
    void gap(Conn& c, bool is_orig, uint64_t off, uint64_t len) {
        _out.line(fmt::format("content_gap {}, {}, {}, {}", c.text(), is_orig ? "T" : "F", off, len));
        c.conn->endOfData(is_orig);
    }

    void end(Conn& c, bool is_orig) {
        if ( c.ended[is_orig ? 0 : 1] )
            return;
        c.ended[is_orig ? 0 : 1] = true;
        c.conn->endOfData(is_orig);
    }

    // Hands on to the parse the bytes that wait, as far as they are due:
    // those whose other side has gone to the parse as far as they
    // acknowledge (where the reassembler has handed on `coming` bytes of
    // side `coming_side` that have not reached the parse yet, short of
    // them), and, where `packet` is given (the connection's packet now, at
    // capture time `time`), those that have waited for the window; or all
    // of them.
    void release(Conn& c, const uint32_t* packet, int64_t time, bool all, int coming_side = 0, uint64_t coming = 0) {
        auto& w = *c.wait;
        bool full = w.bytes > replay::DirectionReassembler::most_held;
        while ( w.head < w.pieces.size() ) {
            auto& q = w.pieces[w.head];
            int other = 1 - q.side;
            uint64_t unparsed = w.side_bytes[other] + (other == coming_side ? coming : 0);
            bool due = all || full || ! q.carried.has || ! c.dir[other].covers(q.carried.ack, unparsed) ||
                       (packet && *packet - q.packet >= replay::DirectionReassembler::window_packets &&
                        time - q.time >= replay::DirectionReassembler::window_time);
            if ( ! due )
                return;
            auto bytes = std::move(q.bytes);
            int side = q.side;
            w.side_bytes[side] -= bytes.size();
            w.bytes -= bytes.size();
            w.head++;
            deliver(c, c.isOrig(side), bytes);
        }
        c.wait.reset();
    }

    void finish(Conn& c) {
        c.direction(true).flush();
        c.direction(false).flush();
        if ( c.wait )
            release(c, nullptr, 0, true);
        end(c, true);
        end(c, false);
        for ( int i = 0; i < 2; i++ )
            if ( c.after_end[i] )
                _out.line(fmt::format("data_after_end {}, {}, {}, {}", c.text(), i == 0 ? "T" : "F", c.delivered[i],
                                      c.after_end[i]));
        if ( ! _o.dump.empty() ) {
            for ( int d = 0; d < 2; d++ ) {
                std::ofstream f(fmt::format("{}.{}.{}", _o.dump, c.index, d == 0 ? "orig" : "resp"), std::ios::binary);
                f.write(c.dumped[d].data(), static_cast<std::streamsize>(c.dumped[d].size()));
            }
        }
    }

private:
    // The connection's parse, for the sides it has now.
    void attach(Conn& c) {
        const auto* a = zeekhost::Host::get().analyzer(_o.analyzer);
        c.conn = std::make_unique<zeekhost::Connection>(
            *a, zeekhost::ConnectionId{c.orig_h, c.orig_p, c.resp_h, c.resp_p});
        Conn* raw = &c;
        c.conn->on_error = [this, raw](bool is_orig, const std::string& error) {
            _out.line(fmt::format("parse_error {}, {}, {}", raw->text(), is_orig ? "T" : "F", error));
        };
    }

    const Options& _o;
    replay::Output& _out;
    size_t _count = 0;
};

void Conn::deliver(int side, std::string_view bytes, replay::Carried carried) {
    // What has become due without these bytes goes first.
    if ( wait ) [[unlikely]]
        replay->release(*this, nullptr, 0, false, side, bytes.size());
    if ( (wait && wait->side_bytes[side]) || mustWait(side, carried) ) [[unlikely]] {
        if ( ! wait )
            wait = std::make_unique<CrossWait>();
        wait->pieces.push_back({side, std::string(bytes), carried, now_packet, now_time});
        wait->side_bytes[side] += bytes.size();
        wait->bytes += bytes.size();
        return;
    }
    replay->deliver(*this, isOrig(side), bytes);
    // Then what waited for them.
    if ( wait ) [[unlikely]]
        replay->release(*this, nullptr, 0, false);
}
void Conn::gap(int side, uint64_t offset, uint64_t length) {
    // What waits of the direction came before the gap.
    if ( waiting(side) )
        replay->release(*this, nullptr, 0, true);
    replay->gap(*this, isOrig(side), offset, length);
}
void Conn::afterEnd(int side, uint64_t length) { Replay::afterEnd(*this, isOrig(side), length); }

// A closed connection is kept for a while, as a host keeps it: a segment
// that comes after the close (a retransmission, or a side's data racing the
// other's reset) still belongs to it, and opens no connection of its own
// with the roles swapped. A SYN opens a new one. How long, in capture time,
// and how many are kept at most:
constexpr int64_t closed_linger = 5'000'000;
constexpr size_t closed_most = 16384;

// A burst: so many more connections open at once than are open now. Its
// memory goes back once at least three quarters of it has ended.
constexpr size_t burst = 256;

// The connections kept after their close, apart from the open ones, so that
// a segment of an open connection looks through no more than those: by key,
// in the order they closed, each with the time of its close. One whose key
// has opened again stays in the order, dropped, until it leaves it.
class ClosedConns {
public:
    struct Entry {
        ConnKey key;
        int64_t at = 0;
        uint32_t tag = 0; // the key's hash, low half
        bool live = false;
    };

    Entry* find(const ConnKey& key) {
        if ( ! _live )
            return nullptr;
        auto tag = static_cast<uint32_t>(ConnKeyHash()(key));
        for ( size_t i = tag & _mask;; i = (i + 1) & _mask ) {
            const Slot& s = _slots[i];
            if ( ! s.ref )
                return nullptr;
            if ( s.tag == tag ) {
                Entry& e = entry(s.ref);
                if ( e.key == key )
                    return &e;
            }
        }
    }

    // Adds `key`, closed at `at`, as the last one; the oldest goes first
    // when closed_most are kept.
    void add(const ConnKey& key, int64_t at) {
        if ( _n == closed_most )
            popOldest();
        if ( _n == _ring.size() )
            growRing();
        if ( 2 * (_live + 1) > _slots.size() )
            growSlots();
        uint64_t id = _first + _n++;
        Entry& e = _ring[id & (_ring.size() - 1)];
        e.key = key;
        e.at = at;
        e.tag = static_cast<uint32_t>(ConnKeyHash()(key));
        e.live = true;
        insertSlot(e.tag, ref(id));
        _live++;
    }

    // Drops the entry of a key that opens again.
    void drop(Entry& e) {
        eraseSlot(e);
        e.live = false;
        _live--;
    }

    // Takes out the oldest entries while they have been dropped or have
    // been kept long enough at `now`.
    void expire(int64_t now) {
        while ( _n ) {
            const Entry& e = _ring[_first & (_ring.size() - 1)];
            if ( e.live && e.at + closed_linger >= now )
                break;
            popOldest();
        }
    }

private:
    void popOldest() {
        Entry& e = _ring[_first & (_ring.size() - 1)];
        if ( e.live )
            drop(e);
        _first++;
        _n--;
    }

    // An index slot: the entry's tag and its number in the order (counted
    // modulo 2^31, plus one; 0 for an empty slot).
    struct Slot {
        uint32_t tag = 0;
        uint32_t ref = 0;
    };

    static uint32_t ref(uint64_t id) { return static_cast<uint32_t>(id & 0x7fffffff) + 1; }
    Entry& entry(uint32_t ref) { return _ring[(ref - 1) & (_ring.size() - 1)]; }
    uint32_t refOf(const Entry& e) const {
        auto at = static_cast<uint64_t>(&e - _ring.data());
        uint64_t first = _first & (_ring.size() - 1);
        return ref(_first + ((at - first) & (_ring.size() - 1)));
    }

    void insertSlot(uint32_t tag, uint32_t r) {
        size_t i = tag & _mask;
        while ( _slots[i].ref )
            i = (i + 1) & _mask;
        _slots[i] = Slot{tag, r};
    }

    // Takes the slot of `e` out, moving up those after it that may.
    void eraseSlot(const Entry& e) {
        uint32_t r = refOf(e);
        size_t i = e.tag & _mask;
        while ( _slots[i].ref != r )
            i = (i + 1) & _mask;
        for ( size_t j = (i + 1) & _mask; _slots[j].ref; j = (j + 1) & _mask ) {
            size_t home = _slots[j].tag & _mask;
            // The slot at j may fill i unless its home lies after i, up to j.
            if ( ((j - home) & _mask) >= ((j - i) & _mask) ) {
                _slots[i] = _slots[j];
                i = j;
            }
        }
        _slots[i] = Slot();
    }

    void growRing() {
        std::vector<Entry> ring(_ring.empty() ? 64 : 2 * _ring.size());
        for ( uint64_t id = _first; id < _first + _n; id++ )
            ring[id & (ring.size() - 1)] = _ring[id & (_ring.size() - 1)];
        _ring.swap(ring);
    }

    void growSlots() {
        _slots.assign(_slots.empty() ? 128 : 2 * _slots.size(), Slot());
        _mask = _slots.size() - 1;
        for ( uint64_t id = _first; id < _first + _n; id++ ) {
            const Entry& e = _ring[id & (_ring.size() - 1)];
            if ( e.live )
                insertSlot(e.tag, ref(id));
        }
    }

    std::vector<Entry> _ring; // a power of two in size
    uint64_t _first = 0;      // the number of the oldest entry
    size_t _n = 0;            // entries in the order, dropped ones included
    size_t _live = 0;         // entries not dropped
    std::vector<Slot> _slots; // a power of two in size, at most half full
    size_t _mask = 0;
};

// Whether the sender of a connection's first packet seen is its
// originator. A SYN comes from the originator, a SYN+ACK from the
// responder. Without either: with --port the side on that port is the
// responder; without it, the side on a port below 1024 when only one side
// has one; failing both, the sender is taken as the originator.
bool sentByOriginator(const Options& o, const replay::TcpSegment& s) {
    if ( s.syn )
        return ! s.has_ack;
    if ( o.port >= 0 ) {
        if ( s.sport != s.dport )
            return s.sport != o.port;
    }
    else if ( (s.sport < 1024) != (s.dport < 1024) )
        return s.sport >= 1024;
    return true;
}

// After a segment from `side` has gone through the connection's
// directions, as packet `number` of it at capture time `time`: a hole
// known to be one whose window has passed is a gap, a direction that has
// finished ends, and a reset (numbered `seq`, where `rst`) ends both.
[[gnu::noinline]] void afterSegment(Replay& r, Conn& c, int side, bool rst, uint32_t seq, uint32_t number,
                                    int64_t time) {
    auto& dir = c.dir[side];
    auto& other = c.dir[1 - side];
    bool is_orig = c.isOrig(side);
    dir.expire(number, time);
    other.expire(number, time);
    if ( c.wait )
        r.release(c, &number, time, false);
    // (A direction ends after the bytes of it that wait.)
    if ( dir.finished() && ! c.waiting(side) )
        r.end(c, is_orig);
    if ( other.finished() && ! c.waiting(1 - side) )
        r.end(c, ! is_orig);
    if ( rst ) {
        dir.reset(seq);
        other.flush();
        if ( c.wait )
            r.release(c, nullptr, 0, true);
        r.end(c, true);
        r.end(c, false);
    }
}

// One segment (a replay::TcpSegment or a Piece) from `side` through the
// connection's directions, as packet `number` of it at capture time `time`.
template<typename Segment>
[[gnu::always_inline]] inline void take(Replay& r, Conn& c, int side, const Segment& p, uint32_t number, int64_t time) {
    auto& dir = c.dir[side];
    auto& other = c.dir[1 - side];
    if ( p.has_ack )
        other.ack(p.ack);
    if ( p.syn ) [[unlikely]]
        dir.syn(p.seq);
    if ( ! p.payload.empty() || p.fin ) {
        c.now_packet = number;
        c.now_time = time;
        dir.segment(p.syn ? p.seq + 1 : p.seq, p.payload, p.fin, {p.has_ack, p.ack});
    }
    // While both directions hold nothing and neither has seen its FIN, as
    // through most of a connection, nothing can expire or end but by a
    // reset.
    if ( ! dir.idle() || ! other.idle() || p.rst || c.wait ) [[unlikely]]
        afterSegment(r, c, side, p.rst, p.seq, number, time);
}

// A capture's TCP segments through their connections, in capture order.
class CaptureReplay {
public:
    CaptureReplay(const Options& o, Replay& r) : _o(o), _r(r) {}

    void segment(const replay::TcpSegment& s) {
        if ( _o.port >= 0 && s.sport != _o.port && s.dport != _o.port )
            return;
        _now = std::max(_now, s.time);
        ConnKey key{s.src, s.sport, s.dst, s.dport};
        auto at = _conns.find(key);
        if ( at == _conns.end() ) [[unlikely]] {
            at = arrive(s, key);
            if ( at == _conns.end() )
                return;
        }
        Conn& c = *at->second;
        int side = key.src_first ? 0 : 1;
        c.packets++;
        _packets++;
        if ( c.settled ) [[likely]]
            take(_r, c, side, s, c.packets, _now);
        else if ( ! early(c, side, s) )
            return;
        if ( c.ended[0] && c.ended[1] ) [[unlikely]]
            close(at, key);
        else if ( c.dir[0].finSeen() && c.dir[1].finSeen() && ! c.closing ) [[unlikely]] {
            c.closing = true;
            _closing.push_back({key, c.index, _packets, _now});
        }
        if ( ! _closing.empty() ) [[unlikely]]
            expireClosing();
    }

    // The capture has ended: so do the connections still open, in the
    // order they opened.
    void finish() {
        for ( auto* c : _order )
            if ( c ) {
                if ( ! c->settled )
                    settle(*c);
                _r.finish(*c);
            }
    }

private:
    using Conns = std::unordered_map<ConnKey, std::unique_ptr<Conn>, ConnKeyHash>;

    // A segment of no open connection: the connection it opens, or none
    // (the table's end) where it belongs to one that has closed or carries
    // nothing.
    [[gnu::noinline]] Conns::iterator arrive(const replay::TcpSegment& s, const ConnKey& key) {
        if ( auto* e = _closed.find(key) ) {
            // What comes soon after the close belongs to the closed
            // connection, and is dropped.
            if ( ! s.syn && e->at + closed_linger >= _now )
                return _conns.end();
            _closed.drop(*e);
        }
        // A segment that carries nothing and opens nothing (the last ACK or
        // a repeated FIN of a connection already closed) is no connection
        // of its own.
        if ( ! s.syn && s.payload.empty() )
            return _conns.end();
        bool is_orig = sentByOriginator(_o, s);
        auto n = is_orig ? _r.open(s.src.text(), s.sport, s.dst.text(), s.dport)
                         : _r.open(s.dst.text(), s.dport, s.src.text(), s.sport);
        Conn* c = n.get();
        c->orig_first = key.src_first == is_orig;
        auto at = _conns.emplace(key, std::move(n)).first;
        if ( _order.size() >= 1024 && _order.size() >= 2 * _conns.size() ) {
            // Most connections listed have closed: the list keeps the rest.
            std::erase(_order, nullptr);
            for ( size_t i = 0; i < _order.size(); i++ )
                _order[i]->slot = i;
        }
        c->slot = _order.size();
        _order.push_back(c);
        _open_most = std::max(_open_most, _conns.size());
        return at;
    }

    // A segment of a connection whose directions' start is not known yet:
    // whether it has gone through (or settled the connection) rather than
    // waiting.
    [[gnu::noinline]] bool early(Conn& c, int side, const replay::TcpSegment& s) {
        Piece p{side, s.seq, s.ack, s.syn, s.has_ack, s.fin, s.rst, s.payload};
        if ( s.syn ) {
            c.syns |= static_cast<uint8_t>(1 << p.side);
            if ( c.orig_side < 0 )
                c.orig_side = static_cast<int8_t>(s.has_ack ? 1 - p.side : p.side);
        }
        bool wait = ! s.syn || ! s.payload.empty();
        if ( wait ) {
            if ( ! c.early ) {
                c.early = std::make_unique<EarlyPackets>();
                c.early->packets.reserve(4);
            }
            Piece kept = p;
            kept.payload = {};
            c.early->packets.push_back({kept, std::string(s.payload), c.packets, _now});
            c.early->bytes += s.payload.size();
        }
        else
            take(_r, c, p.side, s, c.packets, _now);
        const auto* e = c.early.get();
        bool window = e && c.packets - e->packets.front().number >= replay::DirectionReassembler::window_packets &&
                      _now - e->packets.front().time >= replay::DirectionReassembler::window_time;
        if ( c.syns == 3 || s.fin || s.rst || window || (e && e->bytes > replay::DirectionReassembler::most_held) ) {
            settle(c);
            return true;
        }
        return ! wait;
    }

    // The start of the connection's directions is known: its first packets
    // go through.
    void settle(Conn& c) {
        c.settled = true;
        // The SYN's sender is the originator, the SYN+ACK's the responder,
        // also where the handshake came after the first packets.
        if ( c.orig_side >= 0 && ! c.isOrig(c.orig_side) )
            _r.swapSides(c);
        auto early = std::move(c.early);
        if ( ! early )
            return;
        // A direction without its SYN starts where its first bytes do.
        for ( int side = 0; side < 2; side++ ) {
            if ( c.syns & (1 << side) )
                continue;
            std::vector<std::pair<uint32_t, uint32_t>> seen;
            for ( const auto& q : early->packets )
                if ( q.piece.side == side && ! q.payload.empty() )
                    seen.emplace_back(q.piece.seq, static_cast<uint32_t>(q.payload.size()));
            if ( ! seen.empty() )
                c.dir[side].start(replay::startWithoutSyn(seen));
        }
        for ( const auto& q : early->packets ) {
            Piece p = q.piece;
            p.payload = q.payload;
            take(_r, c, p.side, p, q.number, q.time);
        }
    }

    // A connection whose two FINs have come, one of its directions not
    // ended: once the capture's next DirectionReassembler::window_packets
    // packets and window_time have passed, what it missed is a gap, and
    // the connection has ended. (No packet of its own may come to let the
    // window pass.)
    struct Closing {
        ConnKey key;
        size_t index = 0;
        uint64_t packet = 0;
        int64_t time = 0;
    };
    [[gnu::noinline]] void expireClosing() {
        while ( ! _closing.empty() ) {
            const auto& f = _closing.front();
            if ( _packets - f.packet < replay::DirectionReassembler::window_packets ||
                 _now - f.time < replay::DirectionReassembler::window_time )
                return;
            // (It may have ended meanwhile, and its key opened again.)
            if ( auto at = _conns.find(f.key); at != _conns.end() && at->second->index == f.index )
                close(at, f.key);
            _closing.pop_front();
        }
    }

    // A closed connection is done: it goes, and what places its late
    // segments is kept for a while.
    [[gnu::noinline]] void close(Conns::iterator at, const ConnKey& key) {
        Conn& c = *at->second;
        _r.finish(c);
        _order[c.slot] = nullptr;
        _conns.erase(at);
        _closed.add(key, _now);
        _closed.expire(_now);
        // Most of a burst of connections has ended: what their parses held
        // goes back to the system, not only to the allocator, which would
        // keep it for good.
        if ( _open_most >= _conns.size() + burst && _conns.size() <= _open_most / 4 ) {
            hilti::rt::detail::releaseFreeMemory();
            _open_most = _conns.size();
        }
    }

    const Options& _o;
    Replay& _r;
    Conns _conns;
    // The open connections in the order they opened; closed ones leave a
    // hole.
    std::vector<Conn*> _order;
    ClosedConns _closed;
    // The connections that wait to end, in the order their second FIN came.
    std::deque<Closing> _closing;
    // The capture's time so far (its packets need not be in order), and its
    // packets of analyzed connections.
    int64_t _now = 0;
    uint64_t _packets = 0;
    // The most connections open at once since memory was last given back.
    size_t _open_most = 0;
};

int runCapture(const Options& o, Replay& r) {
    CaptureReplay capture(o, r);
    auto err = replay::readCapture(o.capture, [&](const replay::TcpSegment& s) { capture.segment(s); });
    capture.finish();
    if ( ! err.empty() ) {
        std::cerr << "telnet-replay: " << (o.capture == "-" ? "standard input" : o.capture) << ": " << err << "\n";
        return 1;
    }
    return 0;
}

int runScript(const Options& o, Replay& r) {
    std::ifstream f(o.script, std::ios::binary);
    if ( ! f ) {
        std::cerr << "telnet-replay: cannot open " << o.script << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<replay::ScriptStep> steps;
    if ( auto err = replay::parseScript(ss.str(), steps); ! err.empty() ) {
        std::cerr << "telnet-replay: " << o.script << ": " << err << "\n";
        return 1;
    }
    auto c = r.open("10.0.0.1", 1025, "10.0.0.2", 23);
    for ( const auto& s : steps ) {
        if ( s.eod )
            r.end(*c, s.is_orig);
        else
            r.deliver(*c, s.is_orig, s.data);
    }
    r.finish(*c);
    return 0;
}

std::string besideProgram(const std::string& rel) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if ( n <= 0 )
        return rel;
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1) + rel;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for ( size_t i = 0; i < args.size(); i++ ) {
        const auto& a = args[i];
        auto value = [&]() -> std::string {
            if ( i + 1 >= args.size() ) {
                std::cerr << "telnet-replay: " << a << " needs a value\n" << usage;
                std::exit(2);
            }
            return args[++i];
        };
        if ( a == "--chunk" ) {
            auto v = value();
            char* end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if ( ! end || *end || n <= 0 ) {
                std::cerr << "telnet-replay: --chunk needs a positive number\n";
                return 2;
            }
            o.chunk = static_cast<size_t>(n);
        }
        else if ( a == "--print" )
            o.print = value();
        else if ( a == "--module" )
            o.module = value();
        else if ( a == "--analyzer" )
            o.analyzer = value();
        else if ( a == "--events" )
            o.events = value();
        else if ( a == "--no-handlers" )
            o.no_handlers = true;
        else if ( a == "--port" ) {
            auto v = value();
            char* end = nullptr;
            errno = 0;
            long n = std::strtol(v.c_str(), &end, 10);
            if ( v.empty() || ! std::isdigit(static_cast<unsigned char>(v[0])) || *end || errno || n < 1 ||
                 n > 65535 ) {
                std::cerr << "telnet-replay: --port needs a number from 1 to 65535, not \"" << v << "\"\n";
                return 2;
            }
            o.port = static_cast<int>(n);
        }
        else if ( a == "--dump-streams" )
            o.dump = value();
        else if ( a == "--quiet" )
            o.quiet = true;
        else if ( a == "--script" )
            o.script = value();
        else if ( a == "-h" || a == "--help" ) {
            std::cout << usage;
            return 0;
        }
        else if ( a.size() > 1 && a[0] == '-' ) {
            std::cerr << "telnet-replay: unknown option " << a << "\n" << usage;
            return 2;
        }
        else if ( o.capture.empty() )
            o.capture = a;
        else {
            std::cerr << usage;
            return 2;
        }
    }
    if ( o.capture.empty() == o.script.empty() ) {
        std::cerr << usage;
        return 2;
    }

    auto& host = zeekhost::Host::get();
    replay::Output out(o.quiet, stdout);
    try {
        if ( o.module.empty() )
            o.module = besideProgram("../lib/libtelnet.so");
        host.loadModule(o.module);
        if ( ! host.analyzer(o.analyzer) ) {
            std::cerr << "telnet-replay: the module registers no analyzer " << o.analyzer << "\n";
            return 1;
        }
        std::string events = o.events;
        if ( events.empty() ) {
            auto def = o.module.substr(0, o.module.rfind('/') + 1) + "telnet.zeek";
            if ( ::access(def.c_str(), R_OK) == 0 )
                events = def;
        }
        if ( ! events.empty() ) {
            std::ifstream f(events);
            if ( ! f ) {
                std::cerr << "telnet-replay: cannot open " << events << "\n";
                return 1;
            }
            std::stringstream ss;
            ss << f.rdbuf();
            if ( auto err = zeekhost::declare(ss.str(), ! o.no_handlers); ! err.empty() ) {
                std::cerr << "telnet-replay: " << events << ": " << err << "\n";
                return 1;
            }
        }

        std::ofstream print_file;
        if ( o.print == "-" )
            hilti::rt::setPrintStream(&std::cout);
        else if ( ! o.print.empty() ) {
            print_file.open(o.print, std::ios::binary);
            if ( ! print_file ) {
                std::cerr << "telnet-replay: cannot write " << o.print << "\n";
                return 1;
            }
            hilti::rt::setPrintStream(&print_file);
        }
        // Under --quiet nothing takes the events, so none is converted into
        // host values. With debug lines on standard output, each event and
        // protocol line is flushed at once so that both kinds stay in order.
        if ( ! o.quiet ) {
            host.setEventSink([&](const zeek::EventHandler& h, const zeek::Args& args) {
                out.event(h.Name(), args);
                if ( o.print == "-" )
                    out.flush();
            });
            host.setProtocolSink([&](bool confirmed, const std::string& reason) {
                zeek::Args a{zeek::spicy::rt::current_conn(), zeek::spicy::rt::current_is_orig()};
                std::string line = confirmed ? "confirm_protocol" : "reject_protocol";
                describeArgs(a, line);
                if ( ! confirmed )
                    line += ", " + reason;
                out.line(line);
                if ( o.print == "-" )
                    out.flush();
            });
        }
        host.start();

        Replay r(o, out);
        int rc = o.script.empty() ? runCapture(o, r) : runScript(o, r);
        out.flush();
        host.stop();
        hilti::rt::setPrintStream(nullptr);
        return rc;
    } catch ( const std::exception& e ) {
        out.flush();
        std::cerr << "telnet-replay: " << e.what() << "\n";
        return 1;
    }
}
