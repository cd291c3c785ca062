// Checked integer arithmetic: a result that does not fit fails with
// "integer overflow" instead of wrapping.
#pragma once

#include <cstdint>
#include <type_traits>

#include "hilti/rt/exception.h"

namespace hilti::rt::integer {

[[noreturn]] void throwOverflow();

template<typename T>
inline T add(T a, T b) {
    T r;
    if ( __builtin_add_overflow(a, b, &r) )
        throwOverflow();
    return r;
}

template<typename T>
inline T sub(T a, T b) {
    T r;
    if ( __builtin_sub_overflow(a, b, &r) )
        throwOverflow();
    return r;
}

template<typename T>
inline T mul(T a, T b) {
    T r;
    if ( __builtin_mul_overflow(a, b, &r) )
        throwOverflow();
    return r;
}

// An integer whose arithmetic is checked; converts implicitly to and from T.
template<typename T>
class safe {
    static_assert(std::is_integral_v<T>);

public:
    constexpr safe() = default;
    constexpr safe(T v) : _v(v) {} // NOLINT: implicit by design
    constexpr operator T() const { return _v; }
    constexpr T value() const { return _v; }

    friend safe operator+(safe a, safe b) { return add(a._v, b._v); }
    friend safe operator-(safe a, safe b) { return sub(a._v, b._v); }
    friend safe operator*(safe a, safe b) { return mul(a._v, b._v); }
    safe& operator+=(safe o) { return *this = *this + o; }
    safe& operator-=(safe o) { return *this = *this - o; }
    safe& operator*=(safe o) { return *this = *this * o; }

private:
    T _v = 0;
};

} // namespace hilti::rt::integer
