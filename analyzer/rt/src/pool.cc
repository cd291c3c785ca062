#include "hilti/rt/pool.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstring>
#include <new>

namespace hilti::rt::detail {

thread_local constinit uint64_t pool_bytes_in_use = 0;

namespace {
#if defined(__SANITIZE_ADDRESS__)
bool mapped(size_t) { return false; }
#else
bool mapped(size_t n) { return n >= (size_t(1) << 20); }
#endif
size_t pages(size_t n) { return (n + 4095) & ~size_t(4095); }

// Mappings that streams gave back lately, kept for the next stream that
// grows (which may take more than it asks for): their pages are there
// already, where a fresh mapping costs a fault for each page written to
// it, and a stream that holds a long block writes every one. Two at most,
// of 16 MiB together; releaseFreeMemory() and the end of the thread unmap
// them.
struct Spare {
    void* p;
    size_t n; // bytes, whole pages
};
constexpr size_t spares_most = size_t(16) << 20;
thread_local constinit Spare spares[2] = {};
thread_local constinit bool spares_closed = false;

void unmapSpares() noexcept {
    for ( auto& s : spares ) {
        if ( s.p )
            ::munmap(s.p, s.n);
        s = Spare();
    }
}

struct SpareReaper {
    ~SpareReaper() {
        unmapSpares();
        spares_closed = true;
    }
};

// Keeps the mapping at `p` of `n` bytes (whole pages) for later, in place
// of a smaller one, or unmaps it.
void keepOrUnmap(void* p, size_t n) noexcept {
    Spare* slot = ! spares[0].p ? &spares[0] : ! spares[1].p ? &spares[1] : spares[0].n < spares[1].n ? &spares[0] : &spares[1];
    size_t other = (slot == &spares[0] ? spares[1] : spares[0]).n;
    if ( spares_closed || (slot->p && slot->n >= n) || other + n > spares_most ) {
        ::munmap(p, n);
        return;
    }
    thread_local SpareReaper reaper;
    (void)reaper;
    if ( slot->p )
        ::munmap(slot->p, slot->n);
    *slot = {p, n};
}

// The smallest kept mapping of `n` bytes or more, its size in `n`; nullptr
// where none is that large.
void* takeSpare(size_t& n) noexcept {
    Spare* best = nullptr;
    for ( auto& s : spares )
        if ( s.p && s.n >= n && (! best || s.n < best->n) )
            best = &s;
    if ( ! best )
        return nullptr;
    void* p = best->p;
    n = best->n;
    *best = Spare();
    return p;
}
} // namespace

void* largeAllocate(size_t n) {
    if ( ! mapped(n) )
        return ::operator new(n);
    void* p = ::mmap(nullptr, pages(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if ( p == MAP_FAILED )
        throw std::bad_alloc();
    return p;
}

void largeRelease(void* p, size_t n) noexcept {
    if ( ! p )
        return;
    if ( mapped(n) )
        ::munmap(p, pages(n));
    else
        ::operator delete(p);
}

void largeReleaseForReuse(void* p, size_t n) noexcept {
    if ( p && mapped(n) )
        keepOrUnmap(p, pages(n));
    else
        largeRelease(p, n);
}

void* largeResize(void* p, size_t from, size_t keep, size_t to) {
    if ( p && mapped(from) && mapped(to) ) {
        void* q = ::mremap(p, pages(from), pages(to), MREMAP_MAYMOVE);
        if ( q == MAP_FAILED )
            throw std::bad_alloc();
        return q;
    }
    void* q = largeAllocate(to);
    if ( keep )
        std::memcpy(q, p, keep);
    largeRelease(p, from);
    return q;
}

void* largeGrow(void* p, size_t from, size_t keep, size_t& to) {
    // From a size at which copying what the buffer holds costs less than
    // the faults of fresh pages would.
    if ( to >= (size_t(64) << 10) ) {
        size_t n = pages(to);
        if ( void* q = takeSpare(n) ) {
            if ( keep )
                std::memcpy(q, p, keep);
            largeReleaseForReuse(p, from);
            to = n;
            return q;
        }
    }
    return largeResize(p, from, keep, to);
}

void* largeShrink(void* p, size_t from, size_t keep, size_t to) {
    if ( mapped(to) || ! mapped(from) )
        return largeResize(p, from, keep, to);
    void* q = largeAllocate(to);
    if ( keep )
        std::memcpy(q, p, keep);
    largeReleaseForReuse(p, from);
    return q;
}

} // namespace hilti::rt::detail

#if ! defined(__SANITIZE_ADDRESS__)

namespace hilti::rt::detail {

thread_local constinit PoolLists pool_lists{};

namespace {

// Gives the blocks the pool keeps back to the allocator, with the room
// they took in their classes.
void freeKeptBlocks() noexcept {
    for ( size_t c = 0; c < PoolLists::classes; c++ ) {
        while ( PoolLists::Block* b = pool_lists.head[c] ) {
            pool_lists.head[c] = b->next;
            pool_lists.room[c]++;
            ::operator delete(b);
        }
    }
}

// Gives the kept blocks back when the thread ends; what later clean-ups of
// that thread release goes straight back too.
struct Reaper {
    ~Reaper() {
        freeKeptBlocks();
        for ( size_t c = 0; c < PoolLists::classes; c++ )
            pool_lists.room[c] = 0;
    }
};

} // namespace

void releaseFreeMemory() noexcept {
    freeKeptBlocks();
    unmapSpares();
    ::malloc_trim(0);
}

void* poolAllocateSlow(size_t n) {
    size_t c = PoolLists::classOf(n);
    // A fresh block is as large as its class, so that it can serve any
    // request of that class later.
    return c < PoolLists::classes ? ::operator new(PoolLists::blockSize(c)) : largeAllocate(n);
}

void poolReleaseSlow(void* p, size_t n) noexcept {
    if ( ! p )
        return;
    size_t c = PoolLists::classOf(n);
    if ( c >= PoolLists::classes ) {
        largeRelease(p, n);
        return;
    }
    if ( pool_lists.reaper ) {
        // The class is full, or the thread's clean-up has run.
        ::operator delete(p);
        return;
    }
    thread_local Reaper reaper;
    (void)reaper;
    pool_lists.reaper = true;
    for ( size_t k = 0; k < PoolLists::classes; k++ )
        pool_lists.room[k] = PoolLists::kept(k);
    pool_bytes_in_use += n; // counted off once already
    poolRelease(p, n);
}

} // namespace hilti::rt::detail

#else

namespace hilti::rt::detail {
// No pool of its own here: only the allocator's free memory goes back.
void releaseFreeMemory() noexcept { ::malloc_trim(0); }
} // namespace hilti::rt::detail

#endif
