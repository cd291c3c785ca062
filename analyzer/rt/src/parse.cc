#include "spicy/rt/parse.h"

#include <ostream>

#include <fmt/format.h>

namespace spicy::rt {

void detail::throwUnpack(unsigned n) {
    throw ParseError(fmt::format("expecting {} bytes for unpacking value", n), hilti::rt::location());
}

Bytes detail::parseBytesSlow(View& cur, uint64_t n) {
    if ( cur.size() < n && ! detail::waitForInputOrEod(cur, n) )
        throw ParseError(errors::size_not_consumed, hilti::rt::location());
    Bytes b = cur.bytes(n);
    cur = cur.advance(n);
    return b;
}

Bytes parseBytesToEod(View& cur) {
    while ( ! cur.isComplete() )
        hilti::rt::detail::yield();
    auto n = cur.size();
    Bytes b = cur.bytes(n);
    cur = cur.advance(n);
    return b;
}

uint64_t detail::matchRegExpSlow(const View& cur, const hilti::rt::RegExp& re) {
    auto ms = re.tokenMatcher();
    uint64_t fed = 0;
    for ( ;; ) {
        uint64_t avail = cur.size();
        bool final = cur.isComplete();
        int rc = ms.advance(avail > fed ? cur.data() + fed : nullptr, avail - fed, final);
        fed = avail;
        if ( rc == 1 )
            return ms.matchedLength();
        if ( rc == 0 )
            throw ParseError(errors::regexp_no_match, hilti::rt::location());
        // The match touches the end of what has arrived: wait for more or the end.
        detail::waitForInputOrEod(cur, avail + 1);
    }
}

void printUnitLine(const char* name, std::initializer_list<bool> params, const void* unit,
                   const hilti::rt::TypeInfo* ti) {
    auto* out = hilti::rt::printStream();
    if ( ! out )
        return;
    std::string line = "***** ";
    line += name;
    for ( bool p : params )
        line += p ? ", True" : ", False";
    line += ", ";
    hilti::rt::render(unit, ti, line);
    writeDebugLine(line);
}

void writeDebugLine(std::string& line) {
    auto* out = hilti::rt::printStream();
    if ( ! out )
        return;
    line += '\n';
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    // Each line is complete on the stream as soon as its unit is.
    out->flush();
}

} // namespace spicy::rt
