#include "hilti/rt/fiber.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "hilti/rt/exception.h"

namespace ctx = boost::context;

namespace hilti::rt {

struct Resumable::State {
    Body body;
    size_t stack_size = 0;
    ctx::fiber self;   // the suspended body, while it is not running
    ctx::fiber caller; // the caller, while the body runs
    std::exception_ptr exception;
    std::any result;
    bool started = false;
    bool done = false;
    State* previous = nullptr; // the fiber that was current when this one was entered
};

namespace {
thread_local Resumable::State* current = nullptr;
}

Resumable::Resumable(Body body, size_t stack_size) : _state(std::make_unique<State>()) {
    _state->body = std::move(body);
    _state->stack_size = stack_size ? stack_size : detail::fiber_stack_size;
}

Resumable::Resumable(Resumable&&) noexcept = default;
Resumable& Resumable::operator=(Resumable&& other) noexcept {
    if ( this != &other ) {
        abort();
        _state = std::move(other._state);
    }
    return *this;
}

Resumable::~Resumable() { abort(); }

void Resumable::enter() {
    State* st = _state.get();
    st->previous = current;
    current = st;
    st->self = std::move(st->self).resume();
    current = st->previous;
    if ( st->exception ) {
        auto e = st->exception;
        st->exception = nullptr;
        std::rethrow_exception(e);
    }
}

void Resumable::run() {
    if ( ! _state || _state->started )
        throw UsageError("resumable already started");
    State* st = _state.get();
    st->started = true;
    st->self = ctx::fiber(std::allocator_arg, ctx::protected_fixedsize_stack(st->stack_size),
                          [st](ctx::fiber&& caller) {
                              st->caller = std::move(caller);
                              try {
                                  st->result = st->body();
                              } catch ( const ctx::detail::forced_unwind& ) {
                                  st->done = true;
                                  throw;
                              } catch ( ... ) {
                                  st->exception = std::current_exception();
                              }
                              st->done = true;
                              return std::move(st->caller);
                          });
    enter();
}

void Resumable::resume() {
    if ( ! _state || ! _state->started || _state->done )
        throw UsageError("resumable cannot be resumed");
    enter();
}

void Resumable::abort() {
    if ( _state && _state->started && ! _state->done && _state->self ) {
        // Destroying the suspended fiber unwinds its stack inside it.
        State* st = _state.get();
        st->previous = current;
        current = st;
        st->self = ctx::fiber();
        current = st->previous;
        st->done = true;
    }
}

bool Resumable::hasResult() const { return _state && _state->done && _state->result.has_value(); }
bool Resumable::isDone() const { return _state && _state->done; }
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
    // enter() restores and re-establishes `current` on both sides of the switch.
    st->caller = std::move(st->caller).resume();
}

bool inFiber() { return current != nullptr; }

} // namespace detail

} // namespace hilti::rt
