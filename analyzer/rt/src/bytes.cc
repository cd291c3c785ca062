#include "hilti/rt/bytes.h"

namespace hilti::rt {

void escapeBytes(std::string_view b, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    // The room the text takes, exactly: a long text grown as it is
    // written would hold up to twice its size for a while.
    size_t n = b.size();
    for ( unsigned char c : b )
        n += c == '\\' ? 1 : (c >= 0x20 && c < 0x7f ? 0 : 3);
    out.reserve(out.size() + n);
    for ( unsigned char c : b ) {
        if ( c == '\\' )
            out += "\\\\";
        else if ( c >= 0x20 && c < 0x7f )
            out += static_cast<char>(c);
        else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
}

std::string escapeBytes(std::string_view b) {
    std::string s;
    escapeBytes(b, s);
    return s;
}

} // namespace hilti::rt
