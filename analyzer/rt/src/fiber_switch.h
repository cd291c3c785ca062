// The runtime's own view of a fiber: its state and the switches into and
// out of it, inlined where the runtime waits. Not for modules.
#pragma once

#include <boost/context/fiber.hpp>

#include <any>
#include <exception>
#include <utility>

#include "hilti/rt/exception.h"
#include "hilti/rt/fiber.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define HILTI_RT_ASAN 1
#endif

namespace hilti::rt {

namespace ctx = boost::context;

struct Resumable::State : detail::Control {
    Body body;
    size_t stack_size = 0;
    ctx::fiber self;   // the suspended body, while it is not running
    ctx::fiber caller; // the caller, while the body runs
    std::exception_ptr exception;
    std::any result;
    State* previous = nullptr; // the fiber that was current when this one was entered

    // Stack bounds for AddressSanitizer, which must be told of every switch.
    const void* stack_bottom = nullptr;
    const void* caller_bottom = nullptr;
    size_t caller_size = 0;
};

namespace detail {

// The fiber that runs now, or nullptr.
extern thread_local constinit Resumable::State* current_fiber;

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

// Switches into the body of `st` until it yields or ends. Inlined into its
// callers: every frame left between a switch and its caller's next call is
// a return the processor mispredicts after the switch.
__attribute__((always_inline)) inline void enter(Resumable::State* st) {
    st->previous = current_fiber;
    current_fiber = st;
    SwitchNote note;
    note.start(st->stack_bottom, st->stack_size);
    st->self = std::move(st->self).resume();
    note.finish();
    current_fiber = st->previous;
    if ( st->exception ) [[unlikely]] {
        auto e = st->exception;
        st->exception = nullptr;
        std::rethrow_exception(e);
    }
}

// Switches from the body of `st` back to its caller; inlined for the same
// reason.
__attribute__((always_inline)) inline void leave(Resumable::State* st) {
    // enter() restores and re-establishes the current fiber on both sides of
    // the switch. The note is finished also when the switch back unwinds.
    struct Back {
        SwitchNote note;
        Resumable::State* st;
        ~Back() { note.finish(&st->caller_bottom, &st->caller_size); }
    } back{{}, st};
    back.note.start(st->caller_bottom, st->caller_size);
    st->caller = std::move(st->caller).resume();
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
