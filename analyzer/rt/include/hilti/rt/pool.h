// Small blocks that parsing makes and drops by the million (sub-units,
// byte strings, argument lists, host values) come from per-thread free
// lists instead of the system allocator: each size class of 16 bytes up to
// 512 keeps a bounded number of released blocks for the next request of
// that size. Larger blocks, and every block under AddressSanitizer (so
// that a use after release stays visible), go to the system allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace hilti::rt::detail {

#if defined(__SANITIZE_ADDRESS__)

inline void* poolAllocate(size_t n) { return ::operator new(n); }
inline void poolRelease(void* p, size_t) noexcept { ::operator delete(p); }

#else

struct PoolLists {
    struct Block {
        Block* next;
    };
    static constexpr size_t granule = 16;
    static constexpr size_t classes = 32;
    // Enough for the sub-units of the largest data block a parse holds at
    // once, and little enough (at most 4 MiB a thread) to keep.
    static constexpr uint32_t kept_per_class = 512;

    Block* head[classes];
    uint32_t count[classes];
    bool reaper; // the clean-up at thread end is registered
};

// In the runtime library, which the process loads at start: modules loaded
// later reach it at a fixed offset from the thread pointer.
__attribute__((visibility("default"))) extern thread_local PoolLists pool_lists
    __attribute__((tls_model("initial-exec")));

void* poolAllocateSlow(size_t n);
void poolReleaseSlow(void* p, size_t n) noexcept;

inline void* poolAllocate(size_t n) {
    size_t c = (n - 1) / PoolLists::granule; // n == 0 wraps to a class out of range
    if ( c < PoolLists::classes ) {
        if ( PoolLists::Block* b = pool_lists.head[c] ) {
            pool_lists.head[c] = b->next;
            pool_lists.count[c]--;
            return b;
        }
    }
    return poolAllocateSlow(n);
}

// `n` must be the size the block was allocated with.
inline void poolRelease(void* p, size_t n) noexcept {
    size_t c = (n - 1) / PoolLists::granule;
    if ( p && c < PoolLists::classes && pool_lists.count[c] < PoolLists::kept_per_class && pool_lists.reaper ) {
        auto* b = static_cast<PoolLists::Block*>(p);
        b->next = pool_lists.head[c];
        pool_lists.head[c] = b;
        pool_lists.count[c]++;
        return;
    }
    poolReleaseSlow(p, n);
}

#endif

// An allocator over the pool, for containers and shared blocks.
template<typename T>
struct PoolAllocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "the pool aligns like operator new");
    using value_type = T;

    PoolAllocator() noexcept = default;
    template<typename U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {} // NOLINT: rebinding

    T* allocate(size_t n) { return static_cast<T*>(poolAllocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { poolRelease(p, n * sizeof(T)); }

    template<typename U>
    bool operator==(const PoolAllocator<U>&) const noexcept {
        return true;
    }
};

} // namespace hilti::rt::detail
