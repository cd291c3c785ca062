// Byte patterns matched incrementally.
//
// The engine takes the pattern subset the analyzers use: bytes (literal or
// \xHH), bracket sets with ranges and complement, '.', and the quantifiers
// '*', '+' and '?'. A pattern compiles to a DFA; a match starts at the first
// byte fed and takes the longest run the pattern allows. Data can be fed in
// pieces: while the match can still grow and more data may come, the state
// asks for more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hilti/rt/bytes.h"

namespace hilti::rt {

namespace regexp {

struct DFA;

class MatchState {
public:
    MatchState() = default;
    explicit MatchState(const DFA* dfa);

    // Feeds the next bytes; `final` says no more will follow. Returns 1 when
    // the match is decided (see matchedLength()), 0 when no match is
    // possible, -1 when more data is needed.
    int advance(const uint8_t* data, size_t n, bool final);
    int advance(std::string_view data, bool final) {
        return advance(reinterpret_cast<const uint8_t*>(data.data()), data.size(), final);
    }
    uint64_t matchedLength() const { return static_cast<uint64_t>(_last_accept); }
    // Bytes fed so far.
    uint64_t consumed() const { return _consumed; }

private:
    const DFA* _dfa = nullptr;
    int32_t _state = 0;
    uint64_t _consumed = 0;
    int64_t _last_accept = -1;
    bool _done = false;
};

} // namespace regexp

class RegExp {
public:
    RegExp() = default;
    // `flags` is kept for the engine's interface; no flag changes matching.
    explicit RegExp(std::string_view pattern, int flags = 0);

    const std::string& pattern() const { return _pattern; }
    regexp::MatchState tokenMatcher() const { return regexp::MatchState(_dfa.get()); }

    // Patterns that are one byte set under '*' or '+' match the run of the
    // set's bytes: run() is its length in `data` (at most n), and a match
    // needs at least runMinimum() of them. The parsers' most common fields
    // are such runs, so they are measured without a matcher.
    bool isRun() const { return _run; }
    uint64_t runMinimum() const { return _run_min; }
    size_t run(const uint8_t* data, size_t n) const {
        // A few bytes, as input arriving in small pieces brings them, are
        // measured in place.
        if ( n < 16 ) {
            size_t k = 0;
            while ( k < n && _run_set[data[k]] )
                k++;
            return k;
        }
        return runLong(data, n);
    }
    // Whether a run pattern's set holds `b`.
    bool inRun(uint8_t b) const { return _run_set[b]; }
    // The same as a table of 256 entries, nonzero for the set's bytes.
    const uint8_t* runSet() const { return _run_set; }

    // Patterns of a fixed byte sequence of up to 8 bytes (IAC SE, say)
    // match exactly those bytes: literalSize() is their number, 0 for
    // every other pattern.
    size_t literalSize() const { return _literal_size; }
    const char* literal() const { return _literal; }

private:
    size_t runLong(const uint8_t* data, size_t n) const;

    std::string _pattern;
    std::shared_ptr<const regexp::DFA> _dfa;
    bool _run = false;
    uint8_t _run_min = 0;
    const uint8_t* _run_set = nullptr;
    char _literal[8] = {};
    uint8_t _literal_size = 0;
};

} // namespace hilti::rt
