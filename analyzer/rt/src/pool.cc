#include "hilti/rt/pool.h"

#if ! defined(__SANITIZE_ADDRESS__)

namespace hilti::rt::detail {

thread_local constinit PoolLists pool_lists{};

namespace {

// Gives the kept blocks back when the thread ends; what later clean-ups of
// that thread release goes straight back too.
struct Reaper {
    ~Reaper() {
        for ( size_t c = 0; c < PoolLists::classes; c++ ) {
            while ( PoolLists::Block* b = pool_lists.head[c] ) {
                pool_lists.head[c] = b->next;
                ::operator delete(b);
            }
            pool_lists.room[c] = 0;
        }
    }
};

} // namespace

void* poolAllocateSlow(size_t n) {
    size_t c = PoolLists::classOf(n);
    // A fresh block is as large as its class, so that it can serve any
    // request of that class later.
    return ::operator new(c < PoolLists::classes ? PoolLists::blockSize(c) : n);
}

void poolReleaseSlow(void* p, size_t n) noexcept {
    if ( ! p )
        return;
    size_t c = PoolLists::classOf(n);
    if ( c >= PoolLists::classes || pool_lists.reaper ) {
        // Too large, the class is full, or the thread's clean-up has run.
        ::operator delete(p);
        return;
    }
    thread_local Reaper reaper;
    (void)reaper;
    pool_lists.reaper = true;
    for ( size_t k = 0; k < PoolLists::classes; k++ )
        pool_lists.room[k] = PoolLists::kept(k);
    poolRelease(p, n);
}

} // namespace hilti::rt::detail

#endif
