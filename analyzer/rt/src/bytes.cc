#include "hilti/rt/bytes.h"

namespace hilti::rt {

void escapeBytes(std::string_view b, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    out.reserve(out.size() + b.size());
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
