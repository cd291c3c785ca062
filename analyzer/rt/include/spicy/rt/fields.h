// Parsing a unit as a sequence of its fields, each by its declared type:
//
//   cur = spicy::rt::parseFields(u, cur, &U::flags, &U::count, spicy::rt::rest<&U::payload>());
//
// A member of type optional<uintN_t> reads N/8 big-endian bytes, an
// optional enumeration one byte (or the width given by enumAs<&U::f,
// uint16_t>()), optional<Bytes> needs a size/rest/match rule: rest<&U::f>()
// (every byte to the end of the input), size<&U::f>(n) (exactly n bytes) or
// match<&U::f>(re) (the longest run the pattern allows). Failures carry the
// runtime's fixed texts, so units built this way report exactly what
// hand-written ones do.
#pragma once

#include <type_traits>

#include "spicy/rt/parse.h"

namespace spicy::rt {

template<auto M>
struct RestRule {};
template<auto M>
struct SizeRule {
    uint64_t n;
};
template<auto M>
struct MatchRule {
    const hilti::rt::RegExp* re;
};
template<auto M, typename Raw>
struct EnumRule {};

template<auto M>
RestRule<M> rest() {
    return {};
}
template<auto M>
SizeRule<M> size(uint64_t n) {
    return {n};
}
template<auto M>
MatchRule<M> match(const hilti::rt::RegExp& re) {
    return {&re};
}
template<auto M, typename Raw>
EnumRule<M, Raw> enumAs() {
    return {};
}

// Fails the parse with "&requires failed" unless `cond` holds.
inline void requires_(bool cond) {
    if ( ! cond )
        throw ParseError(errors::requires_failed, hilti::rt::location());
}

[[noreturn]] inline void noMatchingCase() { throw ParseError(errors::no_switch_case, hilti::rt::location()); }

namespace detail {

using hilti::rt::detail::opt_value;

template<typename U, typename M>
void parseField(U& u, View& cur, M U::*member) {
    using V = typename opt_value<M>::type;
    auto& f = u.*member;
    if constexpr ( std::is_unsigned_v<V> )
        f = unpack<V>(cur);
    else if constexpr ( hilti::rt::Enumeration<V> )
        f = unpackEnum<V, uint8_t>(cur);
    else
        static_assert(sizeof(V) == 0, "this field type needs a size/rest/match rule");
}

template<typename U, auto M>
void parseField(U& u, View& cur, RestRule<M>) {
    u.*M = parseBytesToEod(cur);
}
template<typename U, auto M>
void parseField(U& u, View& cur, SizeRule<M> s) {
    parseBytesInto(cur, s.n, u.*M);
}
template<typename U, auto M>
void parseField(U& u, View& cur, MatchRule<M> s) {
    parseRegExpInto(cur, *s.re, u.*M);
}
template<typename U, auto M, typename Raw>
void parseField(U& u, View& cur, EnumRule<M, Raw>) {
    using V = typename opt_value<std::remove_cvref_t<decltype(u.*M)>>::type;
    u.*M = unpackEnum<V, Raw>(cur);
}

} // namespace detail

template<typename U, typename... F>
View parseFields(U& u, View cur, F... fields) {
    (detail::parseField(u, cur, fields), ...);
    return cur;
}

} // namespace spicy::rt
