// Resumable computations on fibers.
//
// A `Resumable` runs a function on a fiber. The function can give control
// back with `detail::yield()`; `resume()` continues it where it stopped. An
// exception that leaves the function is carried out of the fiber and
// rethrown by the `run()` or `resume()` call that was active.
//
// The fibers of a thread run on a few parse stacks of that thread, each a
// mapping of fixed size with a guard page below it. A fiber that gives
// control back leaves its frames where they are until another fiber needs
// that stack; then the part of the stack its frames use is copied into a
// buffer of that size, and copied back to the same place before it goes
// on, so that pointers into its frames stay valid. A suspended fiber thus
// holds memory in proportion to the frames it has, and no mapping of its
// own. A fiber is resumed on the thread that started it.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace hilti::rt {

namespace detail {
// What a suspended body waits for (yieldUntil): `ready(arg)` holds once
// it is there. Empty while the body runs. While the body's frames are
// copied aside, `arg` and `run` point into the copy where they pointed into
// the frames.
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
    explicit Resumable(Body body);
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
// and must not throw. `arg` may lie in the body's frames, but then
// everything `ready` reads there must lie inside the object `arg` points
// to (copies, not pointers to other frames): while the body waits, its
// frames may be copied aside, and `arg` then points into the copy.
void yieldUntil(bool (*ready)(void*), void* arg);
// The same for a wait through a run of bytes at the end of `stream`, whose
// bytes are those with run[b] nonzero (see Wait). `ready` still decides;
// it must take into account the bytes appended without asking it.
void yieldUntil(bool (*ready)(void*), void* arg, const void* stream, const uint8_t* run);
// The size of a parse stack, and how many a thread maps at most. A stack
// keeps the pages its parses touched until the thread ends.
inline constexpr size_t fiber_stack_size = 512 * 1024;
inline constexpr size_t fiber_stacks = 16;
// This thread's parse stacks: how many are mapped, the bodies whose frames
// are copied aside with the bytes their copies hold, and how often frames
// went aside and came back, with the bytes copied, since the thread began.
struct FiberStacks {
    size_t mapped = 0;
    size_t copied_bodies = 0;
    size_t copied_bytes = 0;
    uint64_t copies = 0;
    uint64_t bytes_copied = 0;
};
FiberStacks fiberStacks();
} // namespace detail

} // namespace hilti::rt
