#include "telnet.h"

namespace Telnet {

Bytes unescapeTelnetData(const Bytes& data) {
    Bytes out;
    out.reserve(data.size());
    const char* p = data.data();
    const char* end = p + data.size();
    // Runs without 0xFF are copied whole; inside a run of 0xFF every second
    // byte is kept.
    while ( p < end ) {
        const char* ff = static_cast<const char*>(std::memchr(p, 0xff, static_cast<size_t>(end - p)));
        if ( ! ff ) {
            out.append(p, static_cast<size_t>(end - p));
            break;
        }
        out.append(p, static_cast<size_t>(ff - p));
        p = ff;
        size_t run = 0;
        while ( p < end && static_cast<unsigned char>(*p) == 0xff ) {
            run++;
            p++;
        }
        out.append(run / 2, '\xff');
    }
    return out;
}

} // namespace Telnet
