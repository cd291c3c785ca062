// What runs when the host loads the module file: module Telnet's load-time
// step first, then the registration of the analyzer with the host.
#include "telnet.h"
#include "zeek/spicy/rt.h"

namespace {

void registerTelnetAnalyzer() {
    zeek::spicy::rt::register_protocol_analyzer("spicy::Telnet", hilti::rt::Protocol::TCP, {},
                                                "Telnet::TelnetDataOrig", "Telnet::TelnetDataResp", "",
                                                Telnet::buildScope);
}

__attribute__((constructor)) void loadTelnetModule() {
    Telnet::buildTelnetTypeInfo();
    registerTelnetAnalyzer();
}

} // namespace
