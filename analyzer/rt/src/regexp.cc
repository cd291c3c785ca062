/*
 * Compiles a pattern into a DFA and matches it against input that may arrive in pieces. Compiler
 * turns the text into items, normalise() rewrites '+', and build() makes one state per reachable
 * set of item positions; RegExp then derives its shortcuts from the finished table. MatchState
 * carries the state, the bytes consumed and the last accepting offset from one advance() to the
 * next, so a match may span pieces. A pattern that is one repeated set skips the table walk and
 * goes through runOf(), which picks a vector scan, memchr or a byte lookup.
 */
#include "hilti/rt/regexp.h"

#include <array>
#include <bitset>
#include <cstring>
#include <map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hilti/rt/bytes.h"
#include "hilti/rt/exception.h"

namespace hilti::rt::regexp {

// States are sets of pattern positions; transitions are a 256-entry row per
// state. Patterns that are one byte set under '*' or '+' also get a scan
// table (or a memchr byte) so the common case runs without the DFA.
struct DFA {
    // Row s belongs to the s-th position set that build() found, and `accepting` and `has_out` use
    // the same index.
    std::vector<std::array<int32_t, 256>> next;
    std::vector<uint8_t> accepting;
    std::vector<uint8_t> has_out; // some transition leads to a live state
    // The empty position set, which build() numbers first; each of its transitions leads back to
    // itself.
    int32_t dead = 0;
    int32_t start = 0;

    // Fast path: a single set item repeated.
    bool simple_star = false;
    int simple_min = 0;                   // 0 for '*', 1 for '+'
    std::array<uint8_t, 256> simple_set{}; // bytes in the set
    // Stays -1 unless the set leaves out exactly one byte.
    int simple_stop_byte = -1;            // set is "all but this byte"
    // Set is "all but these 2 to 4 bytes".
    int simple_stops = 0;
    uint8_t simple_stop_bytes[4] = {};
    // Set is "all but the bytes from stop_lo to stop_hi".
    bool simple_stop_range = false;
    uint8_t stop_lo = 0;
    uint8_t stop_hi = 0;
    // Set is "the bytes from run_lo to run_hi" (a range of printable text).
    bool simple_run_range = false;
    uint8_t run_lo = 0;
    uint8_t run_hi = 0;
    // For the vector scans, made once: each stop byte, or the low end and
    // the width of the range, in all 16 lanes.
    alignas(16) uint8_t lanes[4][16] = {};
};

namespace {

struct Item {
    std::bitset<256> set;
    char quant = '1'; // '1', '*', '+', '?'
};

class Compiler {
public:
    explicit Compiler(std::string_view p) : _p(p) {}

    // Each turn reads one item (a set, a dot or a single byte) and then at most one quantifier. A
    // second quantifier, as in `a**`, starts the next turn and throws there, as does one at the
    // start of the pattern. An empty pattern gives an empty list.
    std::vector<Item> parse() {
        std::vector<Item> items;
        while ( _i < _p.size() ) {
            Item it;
            char c = _p[_i];
            if ( c == '[' ) {
                _i++;
                bool neg = false;
                if ( _i < _p.size() && _p[_i] == '^' ) {
                    neg = true;
                    _i++;
                }
                // A ']' directly after '[' or '[^' is a member, not the end: `[]a]` holds ']' and
                // 'a'.
                bool first = true;
                while ( _i < _p.size() && (_p[_i] != ']' || first) ) {
                    first = false;
                    // byte() takes the whole escape, so `\]` adds a ']' where a bare one would
                    // close the set.
                    int lo = byte();
                    int hi = lo;
                    // A '-' right before the closing ']' is taken as itself: `[a-]` holds 'a' and
                    // '-', while `[a-c]` holds three letters.
                    if ( _i + 1 < _p.size() && _p[_i] == '-' && _p[_i + 1] != ']' ) {
                        _i++;
                        hi = byte();
                    }
                    if ( hi < lo )
                        throw PatternError("invalid range in regular expression");
                    for ( int b = lo; b <= hi; b++ )
                        it.set.set(b);
                }
                if ( _i >= _p.size() )
                    throw PatternError("unterminated set in regular expression");
                _i++;
                // Has to wait until all ranges are in: `[^a]` first holds 'a' and then the 255
                // other bytes.
                if ( neg )
                    it.set.flip();
            }
            else if ( c == '.' ) {
                _i++;
                // The dot stands for all 256 byte values, newline included.
                it.set.set();
            }
            else if ( c == '*' || c == '+' || c == '?' || c == '(' || c == ')' || c == '|' )
                throw PatternError("unsupported regular expression construct");
            else
                it.set.set(byte());

            if ( _i < _p.size() && (_p[_i] == '*' || _p[_i] == '+' || _p[_i] == '?') )
                it.quant = _p[_i++];
            items.push_back(it);
        }
        return items;
    }

private:
    // Reads one plain or escaped byte, moves `_i` past it and returns 0 to 255. The casts keep
    // bytes from 0x80 up from turning negative, which would make them useless as set indices and
    // range ends.
    int byte() {
        if ( _i >= _p.size() )
            throw PatternError("truncated regular expression");
        char c = _p[_i++];
        if ( c != '\\' )
            return static_cast<unsigned char>(c);
        if ( _i >= _p.size() )
            throw PatternError("truncated escape in regular expression");
        char e = _p[_i++];
        switch ( e ) {
            case 'x': {
                int v = hexByte(_p, _i);
                if ( v < 0 )
                    throw PatternError("invalid \\x escape in regular expression");
                _i += 2;
                return v;
            }
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            // Takes a single digit: `\012` is a zero byte followed by the characters '1' and '2'.
            case '0': return 0;
            // Any other escaped character stands for itself, so `\.` is a plain dot and `\d` is
            // the letter 'd', not a class of digits.
            default: return static_cast<unsigned char>(e);
        }
    }

    std::string_view _p;
    size_t _i = 0;
};

using Mask = uint64_t;

// Expands '+' into one mandatory item followed by '*'.
std::vector<Item> normalise(std::vector<Item> in) {
    std::vector<Item> out;
    for ( auto& it : in ) {
        if ( it.quant == '+' ) {
            out.push_back({it.set, '1'});
            out.push_back({it.set, '*'});
        }
        else
            out.push_back(it);
    }
    // Positions 0 to n are bits of a 64-bit Mask, with bit n for the end of the pattern, so 62
    // items keep every shift in closure() and build() in range. The test runs after the split of
    // '+': 31 such items still fit, 32 do not.
    if ( out.size() > 62 )
        throw PatternError("regular expression too long");
    return out;
}

// Adds the positions reachable without reading a byte, as an item under '*' or '?' may be skipped.
// One upward pass is enough, because bit i can add only bit i + 1, which the loop visits next. For
// `a*b?c`, mask 0b001 becomes 0b111.
Mask closure(const std::vector<Item>& items, Mask m) {
    for ( size_t i = 0; i < items.size(); i++ )
        if ( (m >> i) & 1 )
            if ( items[i].quant == '*' || items[i].quant == '?' )
                m |= Mask(1) << (i + 1);
    return m;
}

// Subset construction: a state is the set of items that could match next. For `ab*` the start is
// 0b001; 'a' leads to 0b110, which accepts because bit 2 is the end, and 'b' leads from there back
// to 0b110.
std::shared_ptr<DFA> build(std::string_view pattern) {
    auto raw = Compiler(pattern).parse();
    auto items = normalise(raw);
    size_t n = items.size();
    auto dfa = std::make_shared<DFA>();

    std::map<Mask, int32_t> ids;
    std::vector<Mask> masks;
    // Gives each distinct position set one number, in order of discovery, and queues new ones in
    // `masks` for the loop below.
    auto intern = [&](Mask m) {
        auto [it, fresh] = ids.emplace(m, static_cast<int32_t>(masks.size()));
        if ( fresh )
            masks.push_back(m);
        return it->second;
    };

    // Must be interned before the start state so that the dead state gets number 0.
    dfa->dead = intern(0);
    dfa->start = intern(closure(items, 1));
    // `masks` grows while rows are filled, and the loop ends once no row brings a new set. The
    // mask is copied out because intern() may reallocate the vector.
    for ( size_t s = 0; s < masks.size(); s++ ) {
        std::array<int32_t, 256> row{};
        Mask m = masks[s];
        for ( int b = 0; b < 256; b++ ) {
            Mask to = 0;
            for ( size_t i = 0; i < n; i++ ) {
                if ( ! ((m >> i) & 1) || ! items[i].set.test(b) )
                    continue;
                // A '*' item keeps its position so that it can match again, and closure() adds the
                // one after it; the others move on by one.
                to |= items[i].quant == '*' ? (Mask(1) << i) : (Mask(1) << (i + 1));
            }
            row[b] = intern(closure(items, to));
        }
        dfa->next.push_back(row);
    }
    for ( size_t s = 0; s < masks.size(); s++ ) {
        dfa->accepting.push_back((masks[s] >> n) & 1);
        bool out = false;
        // Lets advance() settle a match as soon as no further byte could extend it.
        for ( int b = 0; b < 256 && ! out; b++ )
            out = dfa->next[s][b] != dfa->dead;
        dfa->has_out.push_back(out);
    }

    // Looks at `raw`, since normalise() has made two items of a '+'.
    if ( raw.size() == 1 && (raw[0].quant == '*' || raw[0].quant == '+') ) {
        dfa->simple_star = true;
        dfa->simple_min = raw[0].quant == '+' ? 1 : 0;
        for ( int b = 0; b < 256; b++ )
            dfa->simple_set[b] = raw[0].set.test(b);
        if ( raw[0].set.count() == 255 )
            for ( int b = 0; b < 256; b++ )
                if ( ! raw[0].set.test(b) )
                    dfa->simple_stop_byte = b;
        // The upper limit is the size of simple_stop_bytes.
        if ( auto stops = 256 - raw[0].set.count(); stops >= 2 && stops <= 4 )
            for ( int b = 0; b < 256; b++ )
                if ( ! raw[0].set.test(b) )
                    dfa->simple_stop_bytes[dfa->simple_stops++] = static_cast<uint8_t>(b);
        // With one to four missing bytes handled above, at least five are missing here, so the
        // search for `lo` is sure to end. `[^0-9]*` gives 48 and 57.
        if ( ! dfa->simple_stops && raw[0].set.count() < 255 ) {
            int lo = 0;
            while ( raw[0].set.test(lo) )
                lo++;
            int hi = lo;
            while ( hi < 255 && ! raw[0].set.test(hi + 1) )
                hi++;
            bool contiguous = true;
            for ( int b = hi + 1; b < 256; b++ )
                contiguous = contiguous && raw[0].set.test(b);
            if ( contiguous && hi - lo >= 4 ) {
                dfa->simple_stop_range = true;
                dfa->stop_lo = static_cast<uint8_t>(lo);
                dfa->stop_hi = static_cast<uint8_t>(hi);
            }
        }
        // The kinds share `lanes`, so a pattern may be given one of them at most.
        bool other_kind = dfa->simple_stops || dfa->simple_stop_range || dfa->simple_stop_byte >= 0;
        if ( ! other_kind && raw[0].set.count() < 255 ) {
            int lo = 0;
            while ( lo < 256 && ! raw[0].set.test(lo) )
                lo++;
            int hi = lo;
            while ( hi < 255 && raw[0].set.test(hi + 1) )
                hi++;
            // The count equals the length of the first run only if the set has no other run.
            // `[0-9]+` passes with 10 bytes from 48 to 57; `[0-9a-f]+` has 16 bytes but a first
            // run of 10, and is left to the byte lookup.
            if ( lo < 256 && raw[0].set.count() == static_cast<size_t>(hi - lo + 1) ) {
                dfa->simple_run_range = true;
                dfa->run_lo = static_cast<uint8_t>(lo);
                dfa->run_hi = static_cast<uint8_t>(hi);
            }
        }
        auto fill = [&](int k, uint8_t b) { std::memset(dfa->lanes[k], b, 16); };
        if ( dfa->simple_stop_byte >= 0 )
            fill(0, static_cast<uint8_t>(dfa->simple_stop_byte));
        for ( int k = 0; k < dfa->simple_stops; k++ )
            fill(k, dfa->simple_stop_bytes[k]);
        if ( dfa->simple_stop_range ) {
            fill(0, dfa->stop_lo);
            // The width is stored, not the high end, because the scan compares distances from the
            // low end: 48 to 57 becomes 48 and 9.
            fill(1, static_cast<uint8_t>(dfa->stop_hi - dfa->stop_lo));
        }
        if ( dfa->simple_run_range ) {
            fill(0, dfa->run_lo);
            fill(1, static_cast<uint8_t>(dfa->run_hi - dfa->run_lo));
        }
    }
    return dfa;
}

#if defined(__SSE2__)
// The length of the run in n >= 16 bytes, 16 at a time: `stops` marks the
// bytes that end it in a block. The last block is the 16 bytes that end
// the input, overlapping the one before; the bytes seen twice hold no stop.
template<typename Stops>
inline size_t scanBlocks(const uint8_t* p, size_t n, Stops stops) {
    // Bit k of the result is set when byte at + k is a stop, so the lowest set bit is the first
    // stop: mask 0b1000 in the block at 32 gives 35.
    auto block = [&](size_t at) {
        return _mm_movemask_epi8(stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at))));
    };
    size_t i = 0;
    for ( ; i + 16 <= n; i += 16 )
        if ( int m = block(i) )
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    // With n = 20 this block covers bytes 4 to 19, which avoids reading past the input.
    if ( i < n )
        if ( int m = block(n - 16) )
            return n - 16 + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    return n;
}

// The aligned load depends on the alignas(16) of DFA::lanes.
inline __m128i lane(const DFA& d, int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(d.lanes[k])); }

// The run of a single-set pattern in n >= 16 bytes, when the set is of a
// kind the vector scans know; n + 1 when it is not.
size_t vectorRun(const DFA& d, const uint8_t* p, size_t n) {
    if ( d.simple_stop_byte >= 0 ) {
        __m128i s0 = lane(d, 0);
        return scanBlocks(p, n, [=](__m128i v) { return _mm_cmpeq_epi8(v, s0); });
    }
    switch ( d.simple_stops ) {
        case 2: {
            __m128i s0 = lane(d, 0), s1 = lane(d, 1);
            return scanBlocks(p, n,
                              [=](__m128i v) { return _mm_or_si128(_mm_cmpeq_epi8(v, s0), _mm_cmpeq_epi8(v, s1)); });
        }
        case 3: {
            __m128i s0 = lane(d, 0), s1 = lane(d, 1), s2 = lane(d, 2);
            return scanBlocks(p, n, [=](__m128i v) {
                return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, s0), _mm_cmpeq_epi8(v, s1)), _mm_cmpeq_epi8(v, s2));
            });
        }
        case 4: {
            __m128i s0 = lane(d, 0), s1 = lane(d, 1), s2 = lane(d, 2), s3 = lane(d, 3);
            return scanBlocks(p, n, [=](__m128i v) {
                return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, s0), _mm_cmpeq_epi8(v, s1)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, s2), _mm_cmpeq_epi8(v, s3)));
            });
        }
        default: break;
    }
    if ( d.simple_stop_range || d.simple_run_range ) {
        // A byte is in the range when its distance above the low end is at
        // most the range's width.
        __m128i base = lane(d, 0), width = lane(d, 1);
        // The subtraction wraps, so bytes below the low end get a large distance, and the unsigned
        // maximum equals the width just for distances up to it. For 48 to 57, byte 53 gives max(5,
        // 9) = 9 and is inside; byte 47 gives max(255, 9) = 255 and is outside.
        auto in_range = [=](__m128i v) {
            __m128i off = _mm_sub_epi8(v, base);
            return _mm_cmpeq_epi8(_mm_max_epu8(off, width), width);
        };
        if ( d.simple_stop_range )
            return scanBlocks(p, n, in_range);
        __m128i all = _mm_set1_epi8(-1);
        // Here the set itself is the range, so the bytes that end the run are those outside it and
        // the mask is inverted.
        return scanBlocks(p, n, [=](__m128i v) { return _mm_xor_si128(in_range(v), all); });
    }
    // A scan returns n at most, so n + 1 cannot be mistaken for a length.
    return n + 1;
}
#define HILTI_RT_SSE2_SCAN 1
#elif defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The length of the run before the first of K stop bytes, 16 bytes at a
// time (the compiler maps the vector operations onto SSE2 or NEON).
template<int K>
size_t scanToStop(const uint8_t* p, size_t n, const uint8_t* stops) {
    using V = uint8_t __attribute__((vector_size(16)));
    V s[K];
    for ( int k = 0; k < K; k++ )
        s[k] = V{} + stops[k];
    size_t i = 0;
    for ( ; i + sizeof(V) <= n; i += sizeof(V) ) {
        V v;
        std::memcpy(&v, p + i, sizeof(V));
        // Comparing yields 0xFF in each lane that matches and 0 in the others.
        auto hit = v == s[0];
        for ( int k = 1; k < K; k++ )
            hit |= v == s[k];
        // On a little-endian machine the lowest set bit lies in the first matching byte: a hit in
        // byte 3 puts it at bit 24, and 24 / 8 is 3.
        uint64_t half[2];
        std::memcpy(half, &hit, sizeof(half));
        if ( half[0] )
            return i + static_cast<size_t>(__builtin_ctzll(half[0])) / 8;
        if ( half[1] )
            return i + 8 + static_cast<size_t>(__builtin_ctzll(half[1])) / 8;
    }
    // Fewer than 16 bytes are left and are checked singly, so this function has no minimum for n.
    for ( ; i < n; i++ )
        for ( int k = 0; k < K; k++ )
            if ( p[i] == stops[k] )
                return i;
    return n;
}

// The same for a stop set that is one range of bytes, lo to hi.
size_t scanToStopRange(const uint8_t* p, size_t n, uint8_t lo, uint8_t hi) {
    using V = uint8_t __attribute__((vector_size(16)));
    const V base = V{} + lo;
    const V width = V{} + static_cast<uint8_t>(hi - lo);
    size_t i = 0;
    for ( ; i + sizeof(V) <= n; i += sizeof(V) ) {
        V v;
        std::memcpy(&v, p + i, sizeof(V));
        // Lanes are unsigned and wrap, so bytes below `lo` end up with a distance above the width.
        auto hit = (v - base) <= width;
        uint64_t half[2];
        std::memcpy(half, &hit, sizeof(half));
        if ( half[0] )
            return i + static_cast<size_t>(__builtin_ctzll(half[0])) / 8;
        if ( half[1] )
            return i + 8 + static_cast<size_t>(__builtin_ctzll(half[1])) / 8;
    }
    // The difference is an int here; the cast restores the wrap that the vector lanes have.
    for ( ; i < n; i++ )
        if ( static_cast<uint8_t>(p[i] - lo) <= hi - lo )
            return i;
    return n;
}
#define HILTI_RT_VECTOR_SCAN 1
#endif

// The run of a single-set pattern's bytes at `data`, at most n.
size_t runOf(const DFA& d, const uint8_t* data, size_t n) {
    // Also keeps shorter input away from vectorRun(), which needs at least 16 bytes.
    if ( n < 16 ) {
        // A few bytes, as input arriving in small pieces brings them.
        size_t k = 0;
        while ( k < n && d.simple_set[data[k]] )
            k++;
        return k;
    }
#ifdef HILTI_RT_SSE2_SCAN
    // A result of n + 1 falls through to the byte lookup at the end.
    if ( size_t k = vectorRun(d, data, n); k <= n )
        return k;
#else
    if ( d.simple_stop_byte >= 0 ) {
        auto* hit = n ? static_cast<const uint8_t*>(std::memchr(data, d.simple_stop_byte, n)) : nullptr;
        return hit ? static_cast<size_t>(hit - data) : n;
    }
#endif
#ifdef HILTI_RT_VECTOR_SCAN
    if ( d.simple_stops ) {
        switch ( d.simple_stops ) {
            case 2: return scanToStop<2>(data, n, d.simple_stop_bytes);
            case 3: return scanToStop<3>(data, n, d.simple_stop_bytes);
            default: return scanToStop<4>(data, n, d.simple_stop_bytes);
        }
    }
    if ( d.simple_stop_range )
        return scanToStopRange(data, n, d.stop_lo, d.stop_hi);
#endif
    // Serves sets that none of the scans above took, such as `[0-9a-f]*`, and also `.*`, which has
    // no stop byte at all.
    size_t k = 0;
    while ( k < n && d.simple_set[data[k]] )
        k++;
    return k;
}

} // namespace

// A start state that accepts, as for `a*`, counts as an empty match before any input is seen.
MatchState::MatchState(const DFA* dfa) : _dfa(dfa), _state(dfa->start) {
    if ( dfa->accepting[_state] )
        _last_accept = 0;
}

// Returns 1 for a match, 0 for none and -1 when more input is needed; with `final` set it has to
// decide. Once decided, further calls repeat the answer without reading `data`. Offsets count from
// the first piece: for `ab*`, "ab" returns -1 with _last_accept at 2, then "bc" moves it to 3,
// stops at 'c' and returns 1.
int MatchState::advance(const uint8_t* data, size_t n, bool final) {
    if ( _done )
        return _last_accept >= 0 ? 1 : 0;

    const DFA& d = *_dfa;
    if ( d.simple_star ) {
        size_t k = runOf(d, data, n);
        _consumed += k;
        // A '+' pattern needs its first byte before anything is recorded, whereas '*' accepts at
        // 0.
        if ( _consumed >= static_cast<uint64_t>(d.simple_min) )
            _last_accept = static_cast<int64_t>(_consumed);
        // A run shorter than the piece was ended by a byte outside the set; one that fills the
        // piece may go on in the next.
        if ( k < n || final ) {
            _done = true;
            return _last_accept >= 0 ? 1 : 0;
        }
        return -1;
    }

    int32_t s = _state;
    for ( size_t i = 0; i < n; i++ ) {
        int32_t t = d.next[s][data[i]];
        // The byte that leads here is not part of the input consumed.
        if ( t == d.dead ) {
            _done = true;
            break;
        }
        s = t;
        _consumed++;
        // Recorded apart from _consumed because a longer try may fail: `.*b` on "abc" consumes 3
        // bytes but last accepted at 2.
        if ( d.accepting[s] )
            _last_accept = static_cast<int64_t>(_consumed);
        // Settles `GET` on its 'T' without waiting for another piece.
        if ( ! d.has_out[s] ) {
            _done = true;
            break;
        }
    }
    _state = s;
    // Matters when the loop had no bytes to read: an empty pattern given an empty piece is decided
    // here.
    if ( ! _done && ! d.has_out[s] )
        _done = true; // nothing could extend the match
    if ( _done || final ) {
        _done = true;
        return _last_accept >= 0 ? 1 : 0;
    }
    return -1;
}

} // namespace hilti::rt::regexp

namespace hilti::rt {

RegExp::RegExp(std::string_view pattern, int /* flags */) : _pattern(pattern), _dfa(regexp::build(pattern)) {
    _run = _dfa->simple_star;
    _run_min = static_cast<uint8_t>(_dfa->simple_min);
    // Points into the DFA, so it is valid as long as the DFA lives.
    _run_set = _dfa->simple_set.data();

    // A pattern whose DFA is one chain of single bytes ending in the one
    // accepting state matches exactly that byte sequence.
    const auto& d = *_dfa;
    std::string lit;
    int32_t st = d.start;
    // The length limit keeps `lit` within _literal; a longer chain leaves the loop in a state that
    // does not accept, and no literal is stored.
    while ( ! d.accepting[st] && lit.size() < sizeof(_literal) ) {
        int32_t to = d.dead;
        int outs = 0;
        uint8_t byte = 0;
        for ( int b = 0; b < 256; b++ ) {
            if ( d.next[st][b] != d.dead ) {
                outs++;
                to = d.next[st][b];
                byte = static_cast<uint8_t>(b);
            }
        }
        // Several possible bytes, as at the start of `[ab]c`, or none at all mean there is no
        // single literal.
        if ( outs != 1 )
            return;
        lit.push_back(static_cast<char>(byte));
        st = to;
    }
    // An accepting state that can still go on is no literal: `ab*` accepts after 'a' but may take
    // more.
    if ( d.accepting[st] && ! d.has_out[st] && ! lit.empty() ) {
        std::memcpy(_literal, lit.data(), lit.size());
        _literal_size = static_cast<uint8_t>(lit.size());
    }
}

// Meant for patterns with `_run` set; for others the set is empty and the result is 0.
size_t RegExp::runLong(const uint8_t* data, size_t n) const { return regexp::runOf(*_dfa, data, n); }

} // namespace hilti::rt
