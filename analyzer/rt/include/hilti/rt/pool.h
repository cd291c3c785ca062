// Small blocks that parsing makes and drops by the million (sub-units,
// byte strings, argument lists, host values, the element storage of unit
// lists) come from per-thread free lists instead of the system allocator:
// each size class keeps a bounded number of released blocks for the next
// request of that class. Classes are 16 bytes apart up to 512, then powers
// of two up to 64 KiB (lists of units and the records of a screen are that
// large). Larger blocks, and every block under AddressSanitizer (so that a
// use after release stays visible), go to the system allocator.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace hilti::rt::detail {

// Storage for the runtime's large buffers (a stream's bytes, a long list of
// units): from 1 MiB on it is mapped from the system directly, so that it
// grows in place and goes back to the system, whatever the allocator keeps
// for itself; smaller, and under AddressSanitizer, it is the allocator's.
// `n` must be the size asked for.
void* largeAllocate(size_t n);
void largeRelease(void* p, size_t n) noexcept;
// A buffer of `to` bytes holding the first `keep` bytes of `p` (of `from`
// bytes), which is released.
void* largeResize(void* p, size_t from, size_t keep, size_t to);

// A stream's buffers: a thread keeps the two mappings that streams gave
// back last (16 MiB at most) for the next stream that grows, whose bytes
// then go into pages already there instead of fresh ones. largeGrow() is
// largeResize() for a buffer that may be larger than asked for: `to` comes
// back as its size, a kept one where one is large enough and `to` is 64 KiB
// or more. largeShrink() is largeResize() to fewer bytes, and
// largeReleaseForReuse() largeRelease(), both keeping what they give back.
void* largeGrow(void* p, size_t from, size_t keep, size_t& to);
void* largeShrink(void* p, size_t from, size_t keep, size_t to);
void largeReleaseForReuse(void* p, size_t n) noexcept;

// Gives the blocks this thread's pool keeps for later requests back to the
// allocator, the mappings it keeps to the system, and what the allocator
// then holds free back to the system too: for after a burst, whose memory
// would otherwise stay with the process.
__attribute__((visibility("default"))) void releaseFreeMemory() noexcept;

// The bytes this thread has taken from the pool and not given back: what
// the runtime's lists and byte strings hold at the moment, in every build.
__attribute__((visibility("default"))) extern thread_local constinit uint64_t pool_bytes_in_use
    __attribute__((tls_model("initial-exec")));
inline uint64_t poolBytesInUse() { return pool_bytes_in_use; }

#if defined(__SANITIZE_ADDRESS__)

inline void* poolAllocate(size_t n) {
    void* p = ::operator new(n);
    pool_bytes_in_use += n;
    return p;
}
inline void poolRelease(void* p, size_t n) noexcept {
    if ( p )
        pool_bytes_in_use -= n;
    ::operator delete(p);
}

#else

struct PoolLists {
    struct Block {
        Block* next;
    };
    static constexpr size_t granule = 16;
    static constexpr size_t small_classes = 32;        // up to 512 bytes
    static constexpr size_t classes = small_classes + 7; // then 1 KiB to 64 KiB
    static constexpr size_t largest = size_t(64) << 10;
    // Enough for the sub-units of the largest data block a parse holds at
    // once, and little enough (some 6 MiB a thread at most) to keep; of the
    // large classes, fewer.
    static constexpr uint32_t kept_per_class = 512;
    static constexpr uint32_t kept_per_large_class = 16;

    // The class of a request of n bytes; `classes` or more when the pool
    // does not serve it (n == 0 included).
    static size_t classOf(size_t n) {
        size_t m = n - 1;
        if ( m < small_classes * granule ) [[likely]]
            return m / granule;
        if ( m < largest )
            return small_classes + static_cast<size_t>(std::bit_width(m >> 10));
        return classes;
    }
    static size_t blockSize(size_t c) {
        return c < small_classes ? (c + 1) * granule : size_t(1024) << (c - small_classes);
    }
    static uint32_t kept(size_t c) { return c < small_classes ? kept_per_class : kept_per_large_class; }

    Block* head[classes];
    // How many more released blocks each class keeps: none until the
    // clean-up at thread end is registered (by the first release), and none
    // again once it has run, so a release tests one number.
    uint32_t room[classes];
    bool reaper; // the clean-up at thread end is registered
};

// In the runtime library, which the process loads at start: modules loaded
// later reach it at a fixed offset from the thread pointer. Initialised
// without code (constinit), so no access asks for a thread's initialiser.
__attribute__((visibility("default"))) extern thread_local constinit PoolLists pool_lists
    __attribute__((tls_model("initial-exec")));

void* poolAllocateSlow(size_t n);
void poolReleaseSlow(void* p, size_t n) noexcept;

[[gnu::always_inline]] inline void* poolAllocate(size_t n) {
    pool_bytes_in_use += n;
    size_t c = PoolLists::classOf(n);
    if ( c < PoolLists::classes ) {
        if ( PoolLists::Block* b = pool_lists.head[c] ) {
            pool_lists.head[c] = b->next;
            pool_lists.room[c]++;
            return b;
        }
    }
    return poolAllocateSlow(n);
}

// `n` must be the size the block was allocated with.
[[gnu::always_inline]] inline void poolRelease(void* p, size_t n) noexcept {
    if ( p ) [[likely]]
        pool_bytes_in_use -= n;
    size_t c = PoolLists::classOf(n);
    if ( c < PoolLists::classes && pool_lists.room[c] != 0 && p ) [[likely]] {
        auto* b = static_cast<PoolLists::Block*>(p);
        b->next = pool_lists.head[c];
        pool_lists.head[c] = b;
        pool_lists.room[c]--;
        return;
    }
    poolReleaseSlow(p, n);
}

#endif

// An allocator over the pool, for containers and shared blocks.
template<typename T>
struct PoolAllocator {
    using value_type = T;

    PoolAllocator() noexcept = default;
    template<typename U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {} // NOLINT: rebinding

    // Checked here, not for the class: a unit list may name a unit that is
    // only declared where the list is.
    T* allocate(size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "the pool aligns like operator new");
        return static_cast<T*>(poolAllocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { poolRelease(p, n * sizeof(T)); }

    // A new element of a unit list (emplace_back()) initialises its members
    // itself, without the zeroing of value-initialisation; everything else
    // is constructed as usual.
    template<typename U, typename... A>
    void construct(U* p, A&&... args) {
        if constexpr ( sizeof...(A) == 0 && requires { U::__struct_name; } )
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }

    template<typename U>
    bool operator==(const PoolAllocator<U>&) const noexcept {
        return true;
    }
};

} // namespace hilti::rt::detail

namespace hilti::rt {
// The runtime's vectors, unit lists among them; their storage comes from
// the pool, so that a list of a few units, or the argument list of an
// event, costs no system allocation.
template<typename T>
using Vector = std::vector<T, detail::PoolAllocator<T>>;
} // namespace hilti::rt
