// What runs when the host loads the module file, in this order: module
// Telnet's load-time step, the records of the host glue, the analyzer with
// its events and enumerations, and last the binding to the host's runtime
// version.
#include "events.h"
#include "hilti/rt/module.h"
#include "telnet.h"
#include "zeek/spicy/rt.h"

// The build description the host checks after loading, and the slot for
// the host's version binding.
extern "C" {
__attribute__((visibility("default"))) const char* __hlt_hlto_library_version =
    R"({"debug":false,"hilti_version":10804,"magic":"v1"})";
__attribute__((visibility("default"))) void* __hlt_hlto_bind_to_version = nullptr;
}

namespace {

void registerRecord(const char* name, void (*init_globals)(hilti::rt::Context*) = nullptr,
                    void (*destroy_globals)(hilti::rt::Context*) = nullptr) {
    hilti::rt::detail::HiltiModule m;
    m.name = name;
    m.id = Telnet::buildScope;
    m.init_globals = init_globals;
    m.destroy_globals = destroy_globals;
    hilti::rt::detail::registerModule(m);
}

void registerZeekTelnetModule() { registerRecord("Zeek_Telnet"); }

void registerHooksModule() {
    registerRecord("spicy_hooks_Telnet", &Telnet::bindEventHandlers, &Telnet::releaseEventHandlers);
}

void exportEnumerations() {
#define TELNET_EXPORT_ENUM(N) zeek::spicy::rt::export_enum<Telnet::N>("Telnet", #N);
    TELNET_ENUMS(TELNET_EXPORT_ENUM)
#undef TELNET_EXPORT_ENUM
}

void registerTelnetAnalyzer() {
    zeek::spicy::rt::register_protocol_analyzer("spicy::Telnet", hilti::rt::Protocol::TCP, {},
                                                "Telnet::TelnetDataOrig", "Telnet::TelnetDataResp", "",
                                                Telnet::buildScope);
    for ( const char* name : Telnet::eventNames )
        zeek::spicy::rt::install_handler(name);
    exportEnumerations();
}

void registerSpicyInitModule() {
    registerRecord("spicy_init");
    registerTelnetAnalyzer();
}

void bindToVersion() {
    static bool bound = false;
    if ( bound )
        return;
    bound = true;
    __hlt_hlto_bind_to_version = spicy_version_1_8_4();
}

__attribute__((constructor)) void loadTelnetModule() {
    Telnet::buildTelnetTypeInfo();
    registerZeekTelnetModule();
    registerHooksModule();
    registerSpicyInitModule();
    bindToVersion();
}

} // namespace
