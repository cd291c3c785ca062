// Byte strings and their text rendering.
#pragma once

#include <string>
#include <string_view>

namespace hilti::rt {

// A byte string. Bytes are raw: nothing is decoded.
class Bytes : public std::string {
public:
    using std::string::string;
    Bytes() = default;
    Bytes(std::string s) : std::string(std::move(s)) {} // NOLINT
    Bytes(std::string_view s) : std::string(s) {}       // NOLINT
    std::string_view view() const { return {data(), size()}; }
};

// Renders bytes as printable text: printable ASCII stays, a backslash is
// doubled, every other byte becomes \xNN.
std::string escapeBytes(std::string_view b);
void escapeBytes(std::string_view b, std::string& out);

} // namespace hilti::rt
