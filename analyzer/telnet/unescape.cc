#include <cstring>

#include "telnet.h"

namespace Telnet {

Bytes unescapeTelnetData(std::string_view data) {
    // Most data holds no 0xFF at all.
    if ( ! std::memchr(data.data(), 0xff, data.size()) )
        return Bytes(data);
    Bytes out;
    out.resize(data.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    const unsigned char* end = p + data.size();
    char* w = out.data();
    char* const w0 = w;
    bool pending = false; // the byte before was a dropped 0xFF
    while ( p < end ) {
        // Stretches without 0xFF are copied whole.
        const void* hit = std::memchr(p, 0xff, static_cast<size_t>(end - p));
        const unsigned char* ff = hit ? static_cast<const unsigned char*>(hit) : end;
        if ( ff != p ) {
            std::memcpy(w, p, static_cast<size_t>(ff - p));
            w += ff - p;
            p = ff;
            pending = false;
        }
        // Near 0xFF bytes, a branch-free step per byte: every byte is
        // written, and the write position advances unless the byte is a
        // 0xFF that starts a pair.
        const unsigned char* stop = end - p > 64 ? p + 64 : end;
        for ( ; p < stop; p++ ) {
            bool is_ff = *p == 0xff;
            bool drop = is_ff && ! pending;
            *w = static_cast<char>(*p);
            w += ! drop;
            pending = drop;
        }
    }
    out.resize(static_cast<size_t>(w - w0));
    return out;
}

} // namespace Telnet
