// Resumable computations on fibers.
//
// A `Resumable` runs a function on a fiber of its own with a protected,
// fixed-size stack. The function can give control back with
// `detail::yield()`; `resume()` continues it where it stopped. An exception
// that leaves the function is carried out of the fiber and rethrown by the
// `run()` or `resume()` call that was active.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace hilti::rt {

namespace detail {
// What a suspended body waits for (yieldUntil): `ready(arg)` holds once
// it is there. Empty while the body runs.
struct Wait {
    bool (*ready)(void*) = nullptr;
    void* arg = nullptr;
    // Set for a wait through a run of bytes at the end of `stream`: a byte
    // b appended there with run[b] nonzero leaves it waiting, so whoever
    // appends it need not ask ready(), which takes such bytes later in one
    // go.
    const void* stream = nullptr;
    const uint8_t* run = nullptr;
};

// The part of a body's state that its owner reads without a call: the
// host asks after every delivery.
struct Control {
    Wait wait;
    bool started = false;
    bool done = false;
};
} // namespace detail

class Resumable {
public:
    using Body = std::function<std::any()>;

    Resumable() = default;
    explicit Resumable(Body body, size_t stack_size = 0);
    Resumable(Resumable&&) noexcept;
    Resumable& operator=(Resumable&&) noexcept;
    ~Resumable();

    // Starts the body; returns when it finishes or yields.
    void run();
    // Continues a body that yielded. A body that waits for something it
    // can test (detail::yieldUntil) is not switched to until that is there:
    // resume() then returns at once, as if the body had yielded again.
    void resume() {
        if ( ! waiting() )
            resumeBody();
    }
    // The same for a caller that has just seen waiting() false.
    void resumeReady() { resumeBody(); }
    // True when the body waits for something that is not there yet.
    bool waiting() const { return _control && _control->wait.ready && ! _control->wait.ready(_control->wait.arg); }
    // True when byte `b`, appended to `stream`, leaves the body waiting
    // through a run (see detail::Wait), without asking the wait itself.
    bool continuesRun(const void* stream, uint8_t b) const {
        return _control && _control->wait.run && _control->wait.stream == stream && _control->wait.run[b];
    }
    // Abandons an unfinished body, unwinding its stack.
    void abort();

    bool hasResult() const;
    bool isDone() const { return _control && _control->done; }
    const std::any& result() const;
    template<typename T>
    T get() const {
        return std::any_cast<T>(result());
    }
    explicit operator bool() const { return hasResult(); }

    struct State;

private:
    void resumeBody();
    std::unique_ptr<State> _state;
    detail::Control* _control = nullptr; // *_state
};

namespace detail {
// Gives control back to the caller of run()/resume(). Outside a fiber it
// throws, since nothing could resume the caller.
void yield();
// Yields until `ready(arg)` holds: resume() tests it before it switches
// back, so a body that waits for input costs no switch per delivery that
// does not complete what it waits for. `ready` runs on the resuming stack
// and must not throw; `arg` lives on the body's stack while it waits.
void yieldUntil(bool (*ready)(void*), void* arg);
// The same for a wait through a run of bytes at the end of `stream`, whose
// bytes are those with run[b] nonzero (see Wait). `ready` still decides;
// it must take into account the bytes appended without asking it.
void yieldUntil(bool (*ready)(void*), void* arg, const void* stream, const uint8_t* run);
// Default stack size of new fibers.
inline constexpr size_t fiber_stack_size = 512 * 1024;
// The bytes of mappings that a thread keeps of the stacks of finished
// fibers for new ones: 16 stacks of the default size. A kept stack keeps
// the pages its parse touched. (With larger pages than 4 KiB, fewer
// stacks fit.)
inline constexpr size_t fiber_stacks_kept = size_t(16) * (fiber_stack_size + 4096);
// What this thread keeps at the moment.
size_t fiberStacksKeptBytes();
} // namespace detail

} // namespace hilti::rt
