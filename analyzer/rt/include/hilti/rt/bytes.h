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

// Renders bytes as printable text: printable ASCII stays, a backslash is
// doubled, every other byte becomes \xNN.
std::string escapeBytes(std::string_view b);
void escapeBytes(std::string_view b, std::string& out);

} // namespace hilti::rt
