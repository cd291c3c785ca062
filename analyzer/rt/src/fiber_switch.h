// The runtime's own view of a fiber: its state and the switches into and
// out of it, inlined where the runtime waits. Not for modules.
#pragma once

#include <boost/context/detail/fcontext.hpp>

#include <any>
#include <cstdint>
#include <exception>
#include <utility>

#include "hilti/rt/exception.h"
#include "hilti/rt/fiber.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define HILTI_RT_ASAN 1
#endif

namespace hilti::rt {

namespace fcontext = boost::context::detail;

namespace detail {

// One of a thread's parse stacks (see fiber.h).
struct ParseStack {
    char* base = nullptr; // the lowest usable byte, above the guard page
    char* top = nullptr;  // one past the highest
    // The body whose frames lie on the stack (running or suspended), and
    // whether it runs now.
    Resumable::State* resident = nullptr;
    bool running = false;
    // When a body last ran on it, for choosing the stack of a new body.
    uint64_t used = 0;
    // Unfinished bodies that run on it, whether their frames lie on it or
    // are copied aside.
    uint32_t bodies = 0;
};

} // namespace detail

struct Resumable::State : detail::Control {
    Body body;
    detail::ParseStack* stack = nullptr; // from run() on
    // The suspended body: its frames run from here up to the top of its
    // stack. While it runs, whoever switched to it.
    fcontext::fcontext_t sp = nullptr;
    fcontext::fcontext_t caller = nullptr;
    // The body's frames while another body has its stack: the last
    // `saved_size` bytes below the stack's top (under AddressSanitizer
    // followed by their shadow bytes), in a buffer of `saved_room` bytes
    // that the body keeps for the next time while it is not much larger.
    char* saved = nullptr;
    size_t saved_size = 0;
    size_t saved_room = 0;
    // Set by abort(): the body unwinds from where it waits.
    bool unwinding = false;
    std::exception_ptr exception;
    std::any result;
    State* previous = nullptr; // the fiber that was current when this one was entered

    // The caller's stack bounds for AddressSanitizer, which must be told of
    // every switch.
    const void* caller_bottom = nullptr;
    size_t caller_size = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();
};

namespace detail {

// The fiber that runs now, or nullptr.
extern thread_local constinit Resumable::State* current_fiber;
// Counts the entries into bodies, for ParseStack::used.
extern thread_local constinit uint64_t fiber_entries;

// Thrown inside a body that is abandoned, to unwind its frames; no
// exception type a body catches by name.
struct Unwind {};

// Tells AddressSanitizer about a switch from the current stack to another;
// the matching finish() runs on the other side.
struct SwitchNote {
#ifdef HILTI_RT_ASAN
    void* fake = nullptr;
    void start(const void* bottom, size_t size, bool dying = false) {
        __sanitizer_start_switch_fiber(dying ? nullptr : &fake, bottom, size);
    }
    void finish(const void** bottom = nullptr, size_t* size = nullptr) {
        __sanitizer_finish_switch_fiber(fake, bottom, size);
    }
#else
    void start(const void*, size_t, bool = false) {}
    void finish(const void** = nullptr, size_t* = nullptr) {}
#endif
};

// Puts the frames of `st` back on its stack, copying aside those of the
// body that has it; fails when a body runs there now.
void makeResident(Resumable::State* st);
// Releases the stack of a body that has ended.
void bodyEnded(Resumable::State* st) noexcept;

// Switches into the body of `st` until it yields or ends. Inlined into its
// callers: every frame left between a switch and its caller's next call is
// a return the processor mispredicts after the switch.
__attribute__((always_inline)) inline void enter(Resumable::State* st) {
    ParseStack* ps = st->stack;
    if ( ps->resident != st || ps->running ) [[unlikely]]
        makeResident(st);
    ps->running = true;
    ps->used = ++fiber_entries;
    st->previous = current_fiber;
    current_fiber = st;
    SwitchNote note;
    note.start(ps->base, static_cast<size_t>(ps->top - ps->base));
    st->sp = fcontext::jump_fcontext(st->sp, st).fctx;
    note.finish();
    current_fiber = st->previous;
    ps->running = false;
    if ( st->done ) [[unlikely]] {
        bodyEnded(st);
        if ( st->exception ) {
            auto e = st->exception;
            st->exception = nullptr;
            std::rethrow_exception(e);
        }
    }
}

// Switches from the body of `st` back to its caller; inlined for the same
// reason. An abandoned body unwinds from here.
__attribute__((always_inline)) inline void leave(Resumable::State* st) {
    if ( st->unwinding ) [[unlikely]]
        throw Unwind();
    SwitchNote note;
    note.start(st->caller_bottom, st->caller_size);
    st->caller = fcontext::jump_fcontext(st->caller, nullptr).fctx;
    note.finish(&st->caller_bottom, &st->caller_size);
    if ( st->unwinding ) [[unlikely]]
        throw Unwind();
}

[[noreturn]] void throwYieldOutside();

// yieldUntil() in the caller's frame.
__attribute__((always_inline)) inline void waitHere(bool (*ready)(void*), void* arg, const void* stream = nullptr,
                                                    const uint8_t* run = nullptr) {
    Resumable::State* st = current_fiber;
    if ( ! st ) [[unlikely]]
        throwYieldOutside();
    st->wait.ready = ready;
    st->wait.arg = arg;
    st->wait.stream = stream;
    st->wait.run = run;
    // An abort unwinds from the switch; nothing may test the wait after that.
    struct Clear {
        Resumable::State* st;
        ~Clear() {
            st->wait.ready = nullptr;
            st->wait.run = nullptr;
        }
    } clear{st};
    leave(st);
}

} // namespace detail

} // namespace hilti::rt
