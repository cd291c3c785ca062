// Module registration and runtime start-up.
#pragma once

#include <iosfwd>
#include <string>

namespace hilti::rt {

struct Context;

namespace detail {

struct HiltiModule {
    const char* name = nullptr;
    const char* id = nullptr;
    void (*init_module)() = nullptr;
    void (*init_globals)(hilti::rt::Context*) = nullptr;
    void (*destroy_globals)(hilti::rt::Context*) = nullptr;
    unsigned int* globals_idx = nullptr;
};

// Copies the record into the runtime's list of modules.
void registerModule(HiltiModule module);

} // namespace detail

// Runs every registered module's initialisation, then its globals
// initialisation. Idempotent until done().
void init();
// Runs the globals clean-up of every module, in reverse order.
void done();

namespace detail {
// Read by every unit that completes, so the test costs a load.
extern std::ostream* print_stream;
} // namespace detail

// The stream debug prints go to; none by default.
void setPrintStream(std::ostream* out);
inline std::ostream* printStream() { return detail::print_stream; }

} // namespace hilti::rt
