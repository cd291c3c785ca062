// Small blocks that parsing makes and drops by the million (sub-units,
// argument lists, host values) come from per-thread free lists instead of
// the system allocator: each size class of 16 bytes up to 512 keeps a
// bounded number of released blocks for the next request of that size.
// Larger blocks, and every block under AddressSanitizer (so that a use
// after release stays visible), go to the system allocator directly.
#pragma once

#include <cstddef>
#include <new>

namespace hilti::rt::detail {

void* poolAllocate(size_t n);
// `n` must be the size the block was allocated with.
void poolRelease(void* p, size_t n) noexcept;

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
