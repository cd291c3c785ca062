// References held by unit fields: a value reference owns one unit instance
// (copies share it, so a unit copied into a list keeps its sub-units); a
// strong reference shares an object with other holders, also across the
// host's parts.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "hilti/rt/exception.h"
#include "hilti/rt/pool.h"

namespace hilti::rt {

namespace detail {
[[noreturn]] void throwNullReference();

// The count and the way to free a value reference's block. A reference holds
// only this, so one whose unit is merely declared can still be copied and
// destroyed (a unit's field may refer to a unit defined in another header).
struct RefHeader {
    uint32_t refs;
    void (*destroy)(RefHeader*) noexcept;
};
} // namespace detail

template<typename T>
class ValueReference {
public:
    ValueReference() = default;
    // A new instance, held with its count in one block from the pool. The
    // count is a plain one: units live on the one thread that parses them.
    static ValueReference make() {
        struct Claim {
            void* m = detail::poolAllocate(sizeof(Block));
            ~Claim() {
                if ( m )
                    detail::poolRelease(m, sizeof(Block));
            }
        } claim;
        auto* b = static_cast<Block*>(claim.m);
        // A unit gives every member its initial value itself; zeroing it
        // first, as T() would, writes each byte twice.
        if constexpr ( requires { T::__struct_name; } )
            ::new (static_cast<void*>(&b->value)) T;
        else
            ::new (static_cast<void*>(&b->value)) T();
        b->refs = 1;
        b->destroy = &destroyBlock;
        claim.m = nullptr;
        return ValueReference(static_cast<detail::RefHeader*>(b));
    }

    ValueReference(const ValueReference& other) noexcept : _b(other._b) {
        if ( _b )
            ++_b->refs;
    }
    ValueReference(ValueReference&& other) noexcept : _b(other._b) { other._b = nullptr; }
    ValueReference& operator=(ValueReference other) noexcept {
        std::swap(_b, other._b);
        return *this;
    }
    ~ValueReference() { release(); }

    T* get() const { return _b ? &static_cast<Block*>(_b)->value : nullptr; }
    T& operator*() const { return *check(); }
    T* operator->() const { return check(); }
    explicit operator bool() const { return _b != nullptr; }

private:
    // Made by make() only, which constructs the value in place.
    struct Block : detail::RefHeader {
        T value;
    };
    explicit ValueReference(detail::RefHeader* b) : _b(b) {}

    static void destroyBlock(detail::RefHeader* h) noexcept {
        auto* b = static_cast<Block*>(h);
        b->~Block();
        detail::poolRelease(b, sizeof(Block));
    }
    void release() noexcept {
        if ( _b && --_b->refs == 0 )
            _b->destroy(_b);
    }
    // Out of line: g++ 12 takes an inlined test for a reason to think the
    // temporary of `*ref = T()` uninitialised.
    __attribute__((noinline)) T* check() const {
        if ( ! _b ) [[unlikely]]
            detail::throwNullReference();
        return &static_cast<Block*>(_b)->value;
    }
    detail::RefHeader* _b = nullptr;
};

// A unit's field holding a sub-unit: unset, or a value reference to it.
// It reads like an optional value reference (and is described as one), in
// the space of the reference alone: a set field never holds a null one.
template<typename T>
class OptionalRef {
public:
    using value_type = ValueReference<T>;

    OptionalRef() = default;
    OptionalRef(ValueReference<T> r) noexcept : _r(std::move(r)) {} // NOLINT

    OptionalRef& operator=(ValueReference<T> r) noexcept {
        _r = std::move(r);
        return *this;
    }
    ValueReference<T>& emplace(ValueReference<T> r) noexcept {
        _r = std::move(r);
        return _r;
    }
    void reset() noexcept { _r = ValueReference<T>(); }

    explicit operator bool() const { return static_cast<bool>(_r); }
    bool has_value() const { return static_cast<bool>(_r); }
    ValueReference<T>& operator*() { return _r; }
    const ValueReference<T>& operator*() const { return _r; }
    ValueReference<T>* operator->() { return &_r; }
    const ValueReference<T>* operator->() const { return &_r; }

private:
    ValueReference<T> _r;
};

template<typename T>
class StrongReference {
public:
    StrongReference() = default;
    explicit StrongReference(std::shared_ptr<T> p) : _p(std::move(p)) {}

    T* get() const { return _p.get(); }
    T& operator*() const { return *check(); }
    T* operator->() const { return check(); }
    explicit operator bool() const { return static_cast<bool>(_p); }
    const std::shared_ptr<T>& ptr() const { return _p; }
    void reset() { _p.reset(); }

private:
    T* check() const {
        if ( ! _p )
            throw NullReference("attempt to access null reference");
        return _p.get();
    }
    std::shared_ptr<T> _p;
};

} // namespace hilti::rt
