// What unit parsers are written with: waiting for input, the end-of-input
// test, big-endian unpacking, fixed-size and pattern-bounded byte fields,
// entry-point scaffolding, and debug lines. Error texts come from here only.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "hilti/rt/bytes.h"
#include "hilti/rt/fiber.h"
#include "hilti/rt/input_bytes.h"
#include "hilti/rt/module.h"
#include "hilti/rt/regexp.h"
#include "hilti/rt/render.h"
#include "hilti/rt/stream.h"
#include "hilti/rt/types.h"
#include "spicy/rt/parser.h"

namespace spicy::rt {

using hilti::rt::Bytes;
using hilti::rt::stream::View;

namespace errors {
inline constexpr const char* size_not_consumed = "&size amount not consumed";
inline constexpr const char* regexp_no_match = "failed to match regular expression";
inline constexpr const char* no_switch_case = "no matching case in switch statement";
inline constexpr const char* requires_failed = "&requires failed";
inline constexpr const char* no_progress = "loop body did not change input position, possible infinite loop";
} // namespace errors

namespace detail {

// What a parse waiting for `min` bytes at `cur` waits for (a copy of the
// view: a wait refers to nothing else in the parse's frames).
struct InputWait {
    View cur;
    uint64_t min;
    static bool ready(void* w) {
        const auto& i = *static_cast<const InputWait*>(w);
        return i.cur.size() >= i.min || i.cur.isComplete();
    }
};

// The wait of waitForInputOrEod(), once the bytes are not there.
bool waitForMoreInputOrEod(const View& cur, uint64_t min);

// Suspends until `cur` has `min` bytes or can get no more; true when the
// bytes are there. Only the test is inlined: a parse loop that waits at
// its head keeps its view where its body works on it.
inline bool waitForInputOrEod(const View& cur, uint64_t min) {
    if ( cur.size() >= min ) [[likely]]
        return true;
    return waitForMoreInputOrEod(cur, min);
}

[[noreturn]] void throwUnpack(unsigned n);
// Waits for the n bytes of an integer at `cur`; fails when they cannot come.
void waitToUnpack(const View& cur, unsigned n);

// Nothing is left and nothing more can come.
inline bool atEod(const View& cur) { return cur.size() == 0 && cur.isComplete(); }

} // namespace detail

// Big-endian unsigned integer of sizeof(T) bytes; fails with
// "expecting N bytes for unpacking value".
template<typename T>
inline T unpack(View& cur) {
    static_assert(std::is_unsigned_v<T>);
    if ( cur.size() < sizeof(T) ) [[unlikely]]
        detail::waitToUnpack(cur, sizeof(T));
    const uint8_t* p = cur.data();
    T v = 0;
    for ( size_t i = 0; i < sizeof(T); i++ )
        v = static_cast<T>((v << 8) | p[i]);
    cur = cur.advance(sizeof(T));
    return v;
}

// An enumeration from a big-endian integer of type Raw; any number is kept.
template<typename E, typename Raw = uint8_t>
inline E unpackEnum(View& cur) {
    return static_cast<E>(static_cast<int64_t>(unpack<Raw>(cur)));
}

namespace detail {
Bytes parseBytesSlow(View& cur, uint64_t n);
// Waits until `cur` holds n bytes; fails with "&size amount not consumed"
// when the input ends first.
void waitForBytes(const View& cur, uint64_t n);
uint64_t matchRegExpSlow(const View& cur, const hilti::rt::RegExp& re);
} // namespace detail

// Exactly n bytes; fails with "&size amount not consumed" when the input ends first.
inline Bytes parseBytes(View& cur, uint64_t n) {
    if ( cur.size() < n )
        return detail::parseBytesSlow(cur, n);
    Bytes b = cur.bytes(n);
    cur = cur.advance(n);
    return b;
}

// Every byte up to the end of the input (waits for it).
Bytes parseBytesToEod(View& cur);

// The longest run that `re` matches at the position; waits while the match
// touches the end of an input that may grow. Fails with "failed to match
// regular expression" when not even an empty match is possible. Returns the
// length, leaving `cur` in front of the run.
inline uint64_t matchRegExp(const View& cur, const hilti::rt::RegExp& re) {
    // Most matches end inside the bytes at hand.
    if ( uint64_t avail = cur.size() ) {
        if ( re.isRun() ) {
            // A byte outside the run follows it: decided. Many runs (an
            // IAC run in text, line ends inside a line) are empty.
            const uint8_t* p = cur.data();
            if ( ! re.inRun(p[0]) ) {
                if ( re.runMinimum() == 0 )
                    return 0;
            }
            else if ( uint64_t n = re.run(p, avail); n < avail && n >= re.runMinimum() )
                return n;
        }
        else if ( size_t n = re.literalSize() ) {
            // A fixed sequence that is there; anything else is decided (or
            // waited for) as any pattern is.
            // (The usual one or two bytes, IAC or IAC SE, are compared in
            // place rather than by a call.)
            const uint8_t* p = cur.data();
            const auto* lit = reinterpret_cast<const uint8_t*>(re.literal());
            if ( avail >= n && p[0] == lit[0] &&
                 (n == 1 || (p[1] == lit[1] && (n == 2 || std::memcmp(p + 2, lit + 2, n - 2) == 0))) )
                return n;
        }
        else {
            auto ms = re.tokenMatcher();
            if ( ms.advance(cur.data(), avail, false) == 1 )
                return ms.matchedLength();
        }
    }
    return detail::matchRegExpSlow(cur, re);
}

inline Bytes parseRegExp(View& cur, const hilti::rt::RegExp& re) {
    auto n = matchRegExp(cur, re);
    Bytes b = cur.bytes(n);
    cur = cur.advance(n);
    return b;
}

inline void skipRegExp(View& cur, const hilti::rt::RegExp& re) { cur = cur.advance(matchRegExp(cur, re)); }

// parseBytes and parseRegExp into an optional field, the bytes copied
// straight into it.
inline void parseBytesInto(View& cur, uint64_t n, std::optional<Bytes>& field) {
    if ( cur.size() < n ) {
        field = detail::parseBytesSlow(cur, n);
        return;
    }
    field.emplace(reinterpret_cast<const char*>(cur.data()), n);
    cur = cur.advance(n);
}

inline void parseRegExpInto(View& cur, const hilti::rt::RegExp& re, std::optional<Bytes>& field) {
    auto n = matchRegExp(cur, re);
    field.emplace(reinterpret_cast<const char*>(n ? cur.data() : nullptr), n);
    cur = cur.advance(n);
}

// The same into a field that refers into the input instead of copying it
// (see input_bytes.h for who may keep such a field).
inline void parseBytesInto(View& cur, uint64_t n, hilti::rt::OptionalInputBytes& field) {
    if ( cur.size() < n ) [[unlikely]]
        detail::waitForBytes(cur, n);
    field = hilti::rt::InputBytes::refer(*cur.stream(), cur.offset(), n);
    cur = cur.advance(n);
}

inline void parseRegExpInto(View& cur, const hilti::rt::RegExp& re, hilti::rt::OptionalInputBytes& field) {
    auto n = matchRegExp(cur, re);
    field = hilti::rt::InputBytes::refer(*cur.stream(), cur.offset(), n);
    cur = cur.advance(n);
}

// A field of a run pattern (RegExp::isRun()) and where it goes.
struct RunField {
    const hilti::rt::RegExp* re;
    hilti::rt::OptionalInputBytes* field;
};

// What parseRunsInto() calls where `cur` holds no byte yet: at(ctx), once,
// as the first byte arrives, before any run reads it; while the parse
// waits, that is at the delivery that brings the byte, which does not
// resume the parse for it. A parse whose reading of its bytes depends on
// something the moment of their arrival decides learns it there. Not
// called where the input ends without a byte.
struct FirstByte {
    void (*at)(void* ctx);
    void* ctx;
};

// Fields of run patterns one right after the other, with nothing to do
// between them, each matched and set as parseRegExpInto() does. They are
// waited for as one: a parse fed a byte at a time resumes once, when the
// last is decided, instead of once per field.
void parseRunsInto(View& cur, std::initializer_list<RunField> fields, const FirstByte* first = nullptr);

// Debug line of a unit: "***** Name", the parameters as True/False, then the
// unit's rendering, joined by ", ". Written only when a print stream is set.
void printUnitLine(const char* name, std::initializer_list<bool> params, const void* unit,
                   const hilti::rt::TypeInfo* ti);

// Appends the unit's rendering, as a debug line shows it, to the head of a
// line in `line` and writes the line, if a print stream is set; for a line
// whose head is not printUnitLine's.
void writeUnitLine(std::string& line, const void* unit, const hilti::rt::TypeInfo* ti);

// Writes `line` and a newline to the print stream, if one is set, and
// flushes it.
void writeDebugLine(std::string& line);

inline bool printing() { return hilti::rt::printStream() != nullptr; }

// Scaffolding of the three entry points of a public unit U whose context is
// of type Ctx. `body(unit, stream, view)` parses and returns the view after
// the unit; the context, already checked, is stored by `bind(unit, ctx)`.
template<typename U, typename Ctx>
struct EntryPoints {
    using Body = View (*)(U&, hilti::rt::Stream&, View);
    using Bind = void (*)(U&, std::shared_ptr<Ctx>);

    static std::shared_ptr<Ctx> context(const std::optional<UnitContext>& ctx, const hilti::rt::TypeInfo* ctx_ti) {
        if ( ! ctx )
            return std::make_shared<Ctx>();
        return ctx->as<Ctx>(ctx_ti);
    }

    // `unit` keeps the unit alive while the parse runs: a shared pointer or
    // a value reference to it.
    template<typename Holder>
    static hilti::rt::Resumable start(Holder unit, hilti::rt::Stream& data, const std::optional<View>& cur,
                                      std::shared_ptr<Ctx> ctx, Body body, Bind bind) {
        View view = cur ? *cur : data.view();
        hilti::rt::Stream* s = &data;
        hilti::rt::Resumable r([unit, s, view, ctx, body, bind]() -> std::any {
            bind(*unit, ctx);
            return body(*unit, *s, view);
        });
        r.run();
        return r;
    }
};

} // namespace spicy::rt
