/*
 * Keeps the registered modules and runs their optional callbacks: every init_module comes before
 * the first init_globals, and done() destroys globals in reverse order.
 */
#include "hilti/rt/module.h"

#include <vector>

namespace hilti::rt {

namespace {
struct ModuleState {
    std::vector<detail::HiltiModule> modules;
    bool initialized = false;
};

// Built on first use, so modules can register during static initialisation.
ModuleState& state() {
    static ModuleState s;
    return s;
}
} // namespace

void detail::registerModule(HiltiModule module) { state().modules.push_back(module); }

void init() {
    auto& s = state();
    if ( s.initialized )
        return;
    // Set first, so a callback that calls init() returns at once.
    s.initialized = true;
    for ( const auto& m : s.modules )
        if ( m.init_module )
            m.init_module();
    for ( const auto& m : s.modules )
        if ( m.init_globals )
            m.init_globals(nullptr);
}

void done() {
    auto& s = state();
    if ( ! s.initialized )
        return;
    for ( auto i = s.modules.rbegin(); i != s.modules.rend(); i++ )
        if ( i->destroy_globals )
            i->destroy_globals(nullptr);
    // A later init() runs the callbacks again.
    s.initialized = false;
}

std::ostream* detail::print_stream = nullptr;

void setPrintStream(std::ostream* out) { detail::print_stream = out; }

} // namespace hilti::rt
