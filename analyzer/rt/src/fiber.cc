#include "fiber_switch.h"

#include <boost/context/preallocated.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <utility>

namespace hilti::rt {

using detail::current_fiber;
using detail::enter;
using detail::leave;
using detail::SwitchNote;

thread_local constinit Resumable::State* detail::current_fiber = nullptr;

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
        st->previous = current_fiber;
        current_fiber = st;
        SwitchNote note;
        note.start(st->stack_bottom, st->stack_size);
        st->self = ctx::fiber();
        note.finish();
        current_fiber = st->previous;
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

void throwYieldOutside() { throw RuntimeError("yield outside of a resumable"); }

void yield() {
    Resumable::State* st = current_fiber;
    if ( ! st )
        throwYieldOutside();
    leave(st);
}

void yieldUntil(bool (*ready)(void*), void* arg) { waitHere(ready, arg); }

void yieldUntil(bool (*ready)(void*), void* arg, const void* stream, const uint8_t* run) {
    waitHere(ready, arg, stream, run);
}

bool inFiber() { return current_fiber != nullptr; }

} // namespace detail

} // namespace hilti::rt
