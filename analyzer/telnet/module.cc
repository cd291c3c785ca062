// Load-time step and registration of module Telnet.
#include "hilti/rt/module.h"

#include "telnet.h"

#ifndef TELNET_BUILD_SCOPE
#error "TELNET_BUILD_SCOPE must be set by the build"
#endif

namespace Telnet {

const char* const buildScope = TELNET_BUILD_SCOPE;

void compileConstants();
void buildTypeDescriptors();
void fillParserRecords();

// A function-local static is built on first use, whatever the load order, and keeps one address,
// which registerParser stores in the global parser list.
spicy::rt::Parser& parserTelnetDataOrig() {
    static spicy::rt::Parser p;
    return p;
}

spicy::rt::Parser& parserTelnetDataResp() {
    static spicy::rt::Parser p;
    return p;
}

// Later calls return at once, so the module is registered only once. Registration comes last,
// after constants and type descriptors exist.
void buildTelnetTypeInfo() {
    static bool built = false;
    if ( built )
        return;
    built = true;
    parserTelnetDataOrig();
    parserTelnetDataResp();
    compileConstants();
    buildTypeDescriptors();
    registerTelnetModule();
}

void registerTelnetModule() {
    hilti::rt::detail::HiltiModule m;
    m.name = "Telnet";
    m.id = buildScope;
    // Only stored here; the parsers join the global list when the runtime calls it.
    m.init_module = &initTelnetModule;
    hilti::rt::detail::registerModule(m);
}

namespace {
void registerParser(spicy::rt::Parser& p) {
    p.linker_scope = buildScope;
    spicy::rt::detail::globalState()->parsers.push_back(&p);
}
} // namespace

// Fills the records before listing them, so no listed parser lacks its name or entry points.
void initTelnetModule() {
    fillParserRecords();
    registerParser(parserTelnetDataOrig());
    registerParser(parserTelnetDataResp());
}

} // namespace Telnet
