// libFuzzer target: a structured-field list (the data of a Write Structured
// Field record, or of a terminal's record behind AID 0x88) through the
// framing and the payload dispatch. The first byte picks the direction and
// whether the debug lines are written (into a stream that drops them), so
// the rendering of every unit is exercised too. The only way out of a parse
// is its result or one of the runtime's exceptions; anything else, a crash,
// a leak or a hang is a finding.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>

#include "telnet.h"

namespace {
struct Discard : std::streambuf {
    int overflow(int c) override { return c; }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if ( size == 0 )
        return 0;
    static Discard sink;
    static std::ostream discard(&sink);
    static const bool built = [] {
        Telnet::buildTelnetTypeInfo();
        return true;
    }();
    (void)built;
    const bool is_orig = data[0] & 1;
    hilti::rt::setPrintStream((data[0] & 2) ? &discard : nullptr);
    Telnet::Bytes input(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        (void)Telnet::parseTN3270StructuredFieldList(input, is_orig);
    } catch ( const hilti::rt::Exception& ) {
    }
    hilti::rt::setPrintStream(nullptr);
    return 0;
}
