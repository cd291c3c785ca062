#include "fiber_switch.h"

#include <sys/mman.h>
#include <unistd.h>

#ifdef HILTI_RT_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace hilti::rt {

using detail::current_fiber;
using detail::enter;
using detail::ParseStack;
using detail::SwitchNote;

thread_local constinit Resumable::State* detail::current_fiber = nullptr;
thread_local constinit uint64_t detail::fiber_entries = 0;

namespace {

// Parse stacks. Most connections on a Telnet port carry a few bytes, and
// many never end: a stack per direction would cost a mapping for each of
// them, and mapping, protecting and unmapping it more than the parse. So a
// thread maps up to fiber_stacks stacks once and keeps them; a new body
// takes a free one, else the one used least recently whose body does not
// run, whose frames are then copied aside.
size_t pageSize() {
    static const size_t n = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return n;
}

// The mapping of a stack: its usable bytes and a guard page below them.
size_t mappedSize() { return (detail::fiber_stack_size + pageSize() - 1) / pageSize() * pageSize() + pageSize(); }

struct ParseStacks {
    ParseStack stacks[detail::fiber_stacks];
    size_t mapped;
    size_t copied_bodies;
    size_t copied_bytes;
    uint64_t copies;
    uint64_t bytes_copied;
    // Whether the clean-up at thread end is registered (by the first
    // mapping), and whether it has run: from then on a stack is unmapped
    // as soon as no body runs on it.
    bool reaper;
    bool closed;
};

// Initialised without code, so that it stays usable in the destructors
// that run after the clean-up.
thread_local constinit ParseStacks parse_stacks{};

void unmapStack(ParseStack& ps) {
    ::munmap(ps.top - mappedSize(), mappedSize());
    ps = ParseStack();
    parse_stacks.mapped--;
}

// Unmaps the stacks when the thread ends; one that bodies still run on
// goes when the last of them ends.
struct StackReaper {
    ~StackReaper() {
        for ( auto& ps : parse_stacks.stacks )
            if ( ps.top && ps.bodies == 0 )
                unmapStack(ps);
        parse_stacks.closed = true;
    }
};

void mapStack(ParseStack& ps) {
    size_t n = mappedSize();
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if ( p == MAP_FAILED )
        throw std::bad_alloc();
    if ( ::mprotect(p, pageSize(), PROT_NONE) != 0 ) {
        ::munmap(p, n);
        throw std::bad_alloc();
    }
    auto& l = parse_stacks;
    if ( ! l.reaper ) {
        thread_local StackReaper reaper;
        (void)reaper;
        l.reaper = true;
    }
    ps.base = static_cast<char*>(p) + pageSize();
    ps.top = static_cast<char*>(p) + n;
    l.mapped++;
}

// Copies of frames. Under AddressSanitizer the bytes are read and written
// past its checks (the frames hold its poisoned zones), and the shadow
// bytes that mark those zones travel with them: the frames of the next
// body on the stack must not meet the marks of another's.
#ifdef HILTI_RT_ASAN
size_t shadowSize(size_t n) { return n / 8; }

__attribute__((no_sanitize_address)) void copyRaw(char* to, const char* from, size_t n) {
    auto* d = reinterpret_cast<volatile uint64_t*>(to);
    auto* s = reinterpret_cast<const volatile uint64_t*>(from);
    for ( size_t i = 0; i < n / 8; i++ )
        d[i] = s[i];
}

__attribute__((no_sanitize_address)) char* shadowOf(const char* p) {
    size_t scale = 0, offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) >> scale) + offset);
}

__attribute__((no_sanitize_address)) void copyBytes(char* to, const char* from, size_t n) {
    auto* d = reinterpret_cast<volatile char*>(to);
    auto* s = reinterpret_cast<const volatile char*>(from);
    for ( size_t i = 0; i < n; i++ )
        d[i] = s[i];
}

void copyOut(char* to, const char* frames, size_t n) {
    copyRaw(to, frames, n);
    copyBytes(to + n, shadowOf(frames), shadowSize(n));
    __asan_unpoison_memory_region(frames, n);
}

void copyIn(char* frames, const char* from, size_t n) {
    copyRaw(frames, from, n);
    copyBytes(shadowOf(frames), from + n, shadowSize(n));
}
#else
size_t shadowSize(size_t) { return 0; }
void copyOut(char* to, const char* frames, size_t n) { std::memcpy(to, frames, n); }
void copyIn(char* frames, const char* from, size_t n) { std::memcpy(frames, from, n); }
#endif

// Moves a pointer of a waiting body's that lies in [from, from + n) to the
// same place in `to`.
template<typename T>
void relocate(T*& p, const char* from, size_t n, const char* to) {
    auto* c = reinterpret_cast<const char*>(p);
    if ( c >= from && c < from + n )
        p = reinterpret_cast<T*>(const_cast<char*>(to + (c - from)));
}

// Copies the frames of the suspended body `st` aside; its stack is free
// afterwards.
void saveFrames(Resumable::State* st) {
    ParseStack& ps = *st->stack;
    // From the switch's own record (a little below it, so that the copy
    // is aligned).
    auto low = reinterpret_cast<uintptr_t>(st->sp) & ~uintptr_t(15);
    char* from = std::max(reinterpret_cast<char*>(low), ps.base);
    auto n = static_cast<size_t>(ps.top - from);
    size_t room = n + shadowSize(n);
    if ( st->saved_room < room || st->saved_room > 2 * room ) {
        auto* buf = static_cast<char*>(::operator new(room));
        ::operator delete(st->saved);
        st->saved = buf;
        st->saved_room = room;
    }
    char* buf = st->saved;
    copyOut(buf, from, n);
    st->saved_size = n;
    relocate(st->wait.arg, from, n, buf);
    relocate(st->wait.run, from, n, buf);
    ps.resident = nullptr;
    parse_stacks.copied_bodies++;
    parse_stacks.copied_bytes += n;
    parse_stacks.copies++;
    parse_stacks.bytes_copied += n;
}

void restoreFrames(Resumable::State* st) {
    ParseStack& ps = *st->stack;
    size_t n = st->saved_size;
    char* from = ps.top - n;
    copyIn(from, st->saved, n);
    relocate(st->wait.arg, st->saved, n, from);
    relocate(st->wait.run, st->saved, n, from);
    st->saved_size = 0;
    parse_stacks.copied_bodies--;
    parse_stacks.copied_bytes -= n;
    parse_stacks.copies++;
    parse_stacks.bytes_copied += n;
    ps.resident = st;
}

// The stack for a new body: a free one, a new one, or the one used least
// recently that no body runs on (whose body's frames go aside).
ParseStack& takeStack() {
    auto& l = parse_stacks;
    ParseStack* unmapped = nullptr;
    ParseStack* oldest = nullptr;
    for ( auto& ps : l.stacks ) {
        if ( ! ps.top ) {
            if ( ! unmapped )
                unmapped = &ps;
            continue;
        }
        if ( ps.running )
            continue;
        if ( ! ps.resident )
            return ps;
        if ( ! oldest || ps.used < oldest->used )
            oldest = &ps;
    }
    if ( unmapped ) {
        mapStack(*unmapped);
        return *unmapped;
    }
    if ( ! oldest )
        throw UsageError("parses nested too deeply");
    saveFrames(oldest->resident);
    return *oldest;
}

// Where every body starts.
void runBody(Resumable::State* st) {
    try {
        st->result = st->body();
    } catch ( const detail::Unwind& ) {
    } catch ( ... ) {
        st->exception = std::current_exception();
    }
}

[[noreturn]] void bodyMain(fcontext::transfer_t t) {
    auto* st = static_cast<Resumable::State*>(t.data);
    {
        SwitchNote arrived;
        arrived.finish(&st->caller_bottom, &st->caller_size);
    }
    st->caller = t.fctx;
    runBody(st);
    st->done = true;
    SwitchNote leaving;
    leaving.start(st->caller_bottom, st->caller_size, true);
    fcontext::jump_fcontext(st->caller, nullptr);
    __builtin_unreachable();
}

} // namespace

void detail::makeResident(Resumable::State* st) {
    ParseStack& ps = *st->stack;
    if ( ps.running )
        throw UsageError("a parse cannot go on while another one runs on its stack");
    if ( ps.resident == st )
        return;
    if ( ps.resident )
        saveFrames(ps.resident);
    restoreFrames(st);
}

void detail::bodyEnded(Resumable::State* st) noexcept {
    ::operator delete(st->saved);
    st->saved = nullptr;
    st->saved_room = 0;
    ParseStack& ps = *st->stack;
    ps.resident = nullptr;
    ps.bodies--;
#ifdef HILTI_RT_ASAN
    // Frames left behind by an unwound body may still be marked; the next
    // body starts on a clean stack.
    __asan_unpoison_memory_region(ps.base, static_cast<size_t>(ps.top - ps.base));
#endif
    if ( parse_stacks.closed && ps.bodies == 0 )
        unmapStack(ps);
}

detail::FiberStacks detail::fiberStacks() {
    const auto& l = parse_stacks;
    return {l.mapped, l.copied_bodies, l.copied_bytes, l.copies, l.bytes_copied};
}

Resumable::State::~State() {
    if ( saved_size ) {
        parse_stacks.copied_bodies--;
        parse_stacks.copied_bytes -= saved_size;
    }
    ::operator delete(saved);
}

Resumable::Resumable(Body body) : _state(std::make_unique<State>()) {
    _state->body = std::move(body);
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
    ParseStack& ps = takeStack();
    st->started = true;
    st->stack = &ps;
    st->sp = fcontext::make_fcontext(ps.top, static_cast<size_t>(ps.top - ps.base), &bodyMain);
    ps.resident = st;
    ps.bodies++;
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
    State* st = _state.get();
    if ( ! st || ! st->started || st->done )
        return;
    // The body unwinds from where it waits; what it throws instead of
    // ending is dropped with it.
    st->unwinding = true;
    try {
        enter(st);
    } catch ( ... ) {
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
