#include "hilti/rt/fiber.h"

#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <utility>

#include "hilti/rt/exception.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define HILTI_RT_ASAN 1
#endif

namespace ctx = boost::context;

namespace hilti::rt {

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

namespace {

thread_local Resumable::State* current = nullptr;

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
// two callers: every frame left between a switch and its caller's next call
// is a return the processor mispredicts after the switch.
__attribute__((always_inline)) inline void enter(Resumable::State* st) {
    st->previous = current;
    current = st;
    SwitchNote note;
    note.start(st->stack_bottom, st->stack_size);
    st->self = std::move(st->self).resume();
    note.finish();
    current = st->previous;
    if ( st->exception ) [[unlikely]] {
        auto e = st->exception;
        st->exception = nullptr;
        std::rethrow_exception(e);
    }
}

// Switches from the body of `st` back to its caller; inlined for the same
// reason.
__attribute__((always_inline)) inline void leave(Resumable::State* st) {
    // enter() restores and re-establishes `current` on both sides of the
    // switch. The note is finished also when the switch back unwinds.
    struct Back {
        SwitchNote note;
        Resumable::State* st;
        ~Back() { note.finish(&st->caller_bottom, &st->caller_size); }
    } back{{}, st};
    back.note.start(st->caller_bottom, st->caller_size);
    st->caller = std::move(st->caller).resume();
}

} // namespace

Resumable::Resumable(Body body, size_t stack_size) : _state(std::make_unique<State>()) {
    _state->body = std::move(body);
    _state->stack_size = stack_size ? stack_size : detail::fiber_stack_size;
    _control = _state.get();
}

Resumable::Resumable(Resumable&& other) noexcept
    : _state(std::move(other._state)), _control(std::exchange(other._control, nullptr)) {}

Resumable& Resumable::operator=(Resumable&& other) noexcept {
    if ( this != &other ) {
        abort();
        _state = std::move(other._state);
        _control = std::exchange(other._control, nullptr);
    }
    return *this;
}

Resumable::~Resumable() { abort(); }

void Resumable::run() {
    if ( ! _state || _state->started )
        throw UsageError("resumable already started");
    State* st = _state.get();
    st->started = true;
    ctx::protected_fixedsize_stack alloc(st->stack_size);
    ctx::stack_context sc = alloc.allocate();
    st->stack_bottom = static_cast<char*>(sc.sp) - sc.size;
    st->stack_size = sc.size;
    st->self = ctx::fiber(std::allocator_arg, ctx::preallocated(sc.sp, sc.size, sc), alloc, [st](ctx::fiber&& caller) {
        SwitchNote arrived;
        arrived.finish(&st->caller_bottom, &st->caller_size);
        st->caller = std::move(caller);
        try {
            st->result = st->body();
        } catch ( const ctx::detail::forced_unwind& ) {
            st->done = true;
            SwitchNote leaving;
            leaving.start(st->caller_bottom, st->caller_size, true);
            throw;
        } catch ( ... ) {
            st->exception = std::current_exception();
        }
        st->done = true;
        SwitchNote leaving;
        leaving.start(st->caller_bottom, st->caller_size, true);
        return std::move(st->caller);
    });
    enter(st);
}

void Resumable::resumeBody() {
    State* st = _state.get();
    if ( ! st || ! st->started || st->done ) [[unlikely]]
        throw UsageError("resumable cannot be resumed");
    st->wait.ready = nullptr;
    st->wait.run = nullptr;
    enter(st);
}

void Resumable::abort() {
    if ( _state && _state->started && ! _state->done && _state->self ) {
        // Destroying the suspended fiber unwinds its stack inside it.
        State* st = _state.get();
        st->previous = current;
        current = st;
        SwitchNote note;
        note.start(st->stack_bottom, st->stack_size);
        st->self = ctx::fiber();
        note.finish();
        current = st->previous;
        st->done = true;
    }
}

bool Resumable::hasResult() const { return _state && _state->done && _state->result.has_value(); }
const std::any& Resumable::result() const {
    if ( ! hasResult() )
        throw UsageError("resumable has no result");
    return _state->result;
}

namespace detail {

void yield() {
    Resumable::State* st = current;
    if ( ! st )
        throw RuntimeError("yield outside of a resumable");
    leave(st);
}

namespace {
__attribute__((always_inline)) inline void waitUntil(Resumable::State* st) {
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
} // namespace

void yieldUntil(bool (*ready)(void*), void* arg) {
    Resumable::State* st = current;
    if ( ! st ) [[unlikely]]
        throw RuntimeError("yield outside of a resumable");
    st->wait.ready = ready;
    st->wait.arg = arg;
    waitUntil(st);
}

void yieldUntil(bool (*ready)(void*), void* arg, const void* stream, const uint8_t* run) {
    Resumable::State* st = current;
    if ( ! st ) [[unlikely]]
        throw RuntimeError("yield outside of a resumable");
    st->wait.ready = ready;
    st->wait.arg = arg;
    st->wait.stream = stream;
    st->wait.run = run;
    waitUntil(st);
}

bool inFiber() { return current != nullptr; }

} // namespace detail

} // namespace hilti::rt
