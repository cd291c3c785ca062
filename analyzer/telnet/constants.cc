#include <array>
#include <memory>

#include "telnet.h"

namespace Telnet {

namespace {
// In table order; the users of each are the units' parsers.
const char* const patterns[num_constants] = {
    "[\\x00-\\xfe]*",        // 1: terminal type, speed, X display location payloads; TN3270E functions
    "[\\x01-\\x3F]",         // 2: TN3270Order.order
    "[\\x40-\\xFF\\x00]*",   // 3: TN3270OrderDataContent.data
    "[^\\xff]*",             // 4: TelnetData.data
    "[^\\xff\\x0a\\x0d\\x00]*", // 5: TelnetData.data_no_crlf
    "\\xff*",                // 6: TelnetData.ffs
    "[\\x0a\\x0d\\x00]*",    // 7: TelnetData.crlfs
    "[\\x20-\\x7f]+",        // 8: TelnetEnvironValue.env_value
    "[\\x00-\\xFE]*",        // 9: TelnetSubOption.payload, TelnetNewEnvironOption.payload
    "[^\\x00\\x01\\xff]*",   // 10: TN3270E device type, resource and device names
    "\\x01*",                // 11: TN3270E CONNECT run
    "\\x00*",                // 12: TN3270E ASSOCIATE run
    "\\x05",                 // 13: REASON, the byte before a TN3270E reject reason code
    "\\xff\\xf0",            // 14: IAC SE
    "\\xff",                 // 15: IAC
};

std::array<std::unique_ptr<hilti::rt::RegExp>, num_constants>& compiled() {
    static std::array<std::unique_ptr<hilti::rt::RegExp>, num_constants> c;
    return c;
}
} // namespace

const hilti::rt::RegExp* detail::compiled_constants[num_constants];

void compileConstants() {
    auto& c = compiled();
    for ( int i = 0; i < num_constants; i++ ) {
        if ( ! c[i] )
            c[i] = std::make_unique<hilti::rt::RegExp>(patterns[i]);
        detail::compiled_constants[i] = c[i].get();
    }
}

namespace {
// Also before the load step, for parsers used on their own.
[[maybe_unused]] const bool constants_compiled = [] {
    compileConstants();
    return true;
}();
} // namespace

} // namespace Telnet
