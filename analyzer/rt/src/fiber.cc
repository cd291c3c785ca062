#include "fiber_switch.h"

#include <sys/mman.h>
#include <unistd.h>

#ifdef HILTI_RT_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <boost/context/preallocated.hpp>
#include <boost/context/stack_context.hpp>

#include <new>
#include <utility>

namespace hilti::rt {

using detail::current_fiber;
using detail::enter;
using detail::leave;
using detail::SwitchNote;

thread_local constinit Resumable::State* detail::current_fiber = nullptr;

namespace {

// Parse stacks. Every direction of a connection parses on a stack of its
// own, and most connections on a Telnet port carry a few bytes: mapping a
// stack, protecting its guard page and unmapping it again would cost more
// than the parse. So the stacks of finished parses go to a list of this
// thread, as they are (guard page included), for the next parses, up to
// fiber_stacks_kept bytes of mappings; what the list cannot take, and
// every stack of another size than the default, is unmapped.
size_t pageSize() {
    static const size_t n = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return n;
}

// The mapping of a stack of `size` usable bytes: those and a guard page
// below them.
size_t mappedSize(size_t size) { return (size + pageSize() - 1) / pageSize() * pageSize() + pageSize(); }

ctx::stack_context mapStack(size_t size) {
    size_t n = mappedSize(size);
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if ( p == MAP_FAILED )
        throw std::bad_alloc();
    if ( ::mprotect(p, pageSize(), PROT_NONE) != 0 ) {
        ::munmap(p, n);
        throw std::bad_alloc();
    }
    ctx::stack_context sc;
    sc.size = n;
    sc.sp = static_cast<char*>(p) + n;
    return sc;
}

void unmapStack(const ctx::stack_context& sc) { ::munmap(static_cast<char*>(sc.sp) - sc.size, sc.size); }

struct StackList {
    // A kept stack holds its link at its top, where the next parse's
    // frames begin; each is mappedSize(fiber_stack_size) bytes.
    struct Kept {
        Kept* next;
    };
    Kept* head;
    size_t bytes;
    // Whether the clean-up at thread end is registered (by the first
    // release), and whether it has run: stacks released after it are
    // unmapped.
    bool reaper;
    bool closed;
};

// Initialised without code, so that it stays usable in the destructors
// that run after the clean-up.
thread_local constinit StackList kept_stacks{};

// Unmaps the kept stacks when the thread ends.
struct StackReaper {
    ~StackReaper() {
        auto& l = kept_stacks;
        while ( l.head ) {
            ctx::stack_context sc;
            sc.sp = reinterpret_cast<char*>(l.head) + sizeof(StackList::Kept);
            sc.size = mappedSize(detail::fiber_stack_size);
            l.head = l.head->next;
            unmapStack(sc);
        }
        l.bytes = 0;
        l.closed = true;
    }
};

ctx::stack_context takeStack(size_t size) {
    auto& l = kept_stacks;
    if ( size == detail::fiber_stack_size && l.head ) {
        StackList::Kept* k = l.head;
        l.head = k->next;
        l.bytes -= mappedSize(size);
        ctx::stack_context sc;
        sc.sp = reinterpret_cast<char*>(k) + sizeof(StackList::Kept);
        sc.size = mappedSize(size);
        return sc;
    }
    return mapStack(size);
}

void releaseStack(const ctx::stack_context& sc) noexcept {
    auto& l = kept_stacks;
    if ( sc.size != mappedSize(detail::fiber_stack_size) || l.closed ||
         l.bytes + sc.size > detail::fiber_stacks_kept ) {
        unmapStack(sc);
        return;
    }
    if ( ! l.reaper ) {
        thread_local StackReaper reaper;
        (void)reaper;
        l.reaper = true;
    }
    char* usable = static_cast<char*>(sc.sp) - sc.size + pageSize();
#ifdef HILTI_RT_ASAN
    // Frames left behind by an unwound parse may still be marked; the next
    // parse starts on a clean stack.
    __asan_unpoison_memory_region(usable, sc.size - pageSize());
#else
    (void)usable;
#endif
    auto* k = reinterpret_cast<StackList::Kept*>(static_cast<char*>(sc.sp) - sizeof(StackList::Kept));
    k->next = l.head;
    l.head = k;
    l.bytes += sc.size;
}

// The stack allocator a fiber keeps and calls when it is destroyed.
struct PooledStack {
    ctx::stack_context allocate() { throw UsageError("parse stacks are allocated before their fiber"); }
    void deallocate(ctx::stack_context& sc) noexcept { releaseStack(sc); }
};

} // namespace

size_t detail::fiberStacksKeptBytes() { return kept_stacks.bytes; }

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
    ctx::stack_context sc = takeStack(st->stack_size);
    st->stack_bottom = static_cast<char*>(sc.sp) - sc.size;
    st->stack_size = sc.size;
    st->self = ctx::fiber(std::allocator_arg, ctx::preallocated(sc.sp, sc.size, sc), PooledStack{}, [st](ctx::fiber&& caller) {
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

} // namespace detail

} // namespace hilti::rt
