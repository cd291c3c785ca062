// Byte strings and their text rendering.
#pragma once

#include <string>
#include <string_view>

#include "hilti/rt/pool.h"

namespace hilti::rt {

// A byte string. Bytes are raw: nothing is decoded. Units hold many short
// ones (a line of text, a field of a few bytes), made and dropped with
// their unit, so their storage comes from the pool.
class Bytes : public std::basic_string<char, std::char_traits<char>, detail::PoolAllocator<char>> {
public:
    using Base = std::basic_string<char, std::char_traits<char>, detail::PoolAllocator<char>>;
    using Base::Base;
    Bytes() = default;
    Bytes(Base s) : Base(std::move(s)) {}                           // NOLINT
    Bytes(const std::string& s) : Base(s.data(), s.size()) {}       // NOLINT
    Bytes(std::string_view s) : Base(s.data(), s.size()) {}         // NOLINT
    Bytes(const char* s) : Base(s) {}                               // NOLINT
    std::string_view view() const { return {data(), size()}; }
    std::string str() const { return {data(), size()}; }

    friend bool operator==(const Bytes& a, std::string_view b) { return a.view() == b; }
};

// The byte that the two hexadecimal digits at `at` of `s` (in either case)
// stand for, or -1 where `s` holds no two such digits there.
inline int hexByte(std::string_view s, size_t at) {
    auto digit = [](char c) {
        if ( c >= '0' && c <= '9' )
            return c - '0';
        if ( c >= 'a' && c <= 'f' )
            return c - 'a' + 10;
        if ( c >= 'A' && c <= 'F' )
            return c - 'A' + 10;
        return -1;
    };
    if ( at + 2 > s.size() )
        return -1;
    int high = digit(s[at]), low = digit(s[at + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Renders bytes as printable text: printable ASCII stays, a backslash is
// doubled, every other byte becomes \xNN.
std::string escapeBytes(std::string_view b);
void escapeBytes(std::string_view b, std::string& out);

} // namespace hilti::rt
