#include "hilti/rt/pool.h"

#include <cstdint>

namespace hilti::rt::detail {

#if defined(__SANITIZE_ADDRESS__)

void* poolAllocate(size_t n) { return ::operator new(n); }
void poolRelease(void* p, size_t) noexcept { ::operator delete(p); }

#else

namespace {

constexpr size_t granule = 16;
constexpr size_t classes = 32; // blocks of up to 512 bytes
// Enough for the sub-units of the largest data block a parse holds at once,
// and little enough (at most 4 MiB per thread) to keep without concern.
constexpr uint32_t kept_per_class = 512;

struct Block {
    Block* next;
};

// Trivially destructible, so that every access is a plain thread-local
// load; the blocks go back to the system when the thread ends (Reaper).
struct Lists {
    Block* head[classes];
    uint32_t count[classes];
    bool reaper;
};
thread_local Lists lists;

struct Reaper {
    ~Reaper() {
        for ( size_t c = 0; c < classes; c++ ) {
            while ( Block* b = lists.head[c] ) {
                lists.head[c] = b->next;
                ::operator delete(b);
            }
            // What later thread-exit clean-ups release goes straight back.
            lists.count[c] = kept_per_class;
        }
    }
};

inline size_t classOf(size_t n) { return (n + granule - 1) / granule - 1; }

} // namespace

void* poolAllocate(size_t n) {
    if ( n == 0 || n > granule * classes )
        return ::operator new(n);
    size_t c = classOf(n);
    if ( Block* b = lists.head[c] ) {
        lists.head[c] = b->next;
        lists.count[c]--;
        return b;
    }
    return ::operator new((c + 1) * granule);
}

void poolRelease(void* p, size_t n) noexcept {
    if ( ! p )
        return;
    if ( n == 0 || n > granule * classes ) {
        ::operator delete(p);
        return;
    }
    size_t c = classOf(n);
    if ( lists.count[c] >= kept_per_class ) {
        ::operator delete(p);
        return;
    }
    if ( ! lists.reaper ) {
        // The first block kept on this thread registers the clean-up.
        thread_local Reaper reaper;
        (void)reaper;
        lists.reaper = true;
    }
    auto* b = static_cast<Block*>(p);
    b->next = lists.head[c];
    lists.head[c] = b;
    lists.count[c]++;
}

#endif

} // namespace hilti::rt::detail
