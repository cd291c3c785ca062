/*
 * Appends to a byte value by the cheapest way that fits: taking over the other value, lengthening
 * a stream reference, filling spare room, or moving to a larger pool buffer.
 */
#include "hilti/rt/input_bytes.h"

#include <string>

namespace hilti::rt {

void InputBytes::appendSlow(const InputBytes& b) {
    uint64_t n = b.size();
    if ( n == 0 )
        return;
    uint64_t have = size();
    if ( have == 0 ) {
        *this = b;
        return;
    }
    // Offset 100 with 20 bytes goes on only at offset 120.
    if ( tag() == tag_ref && b.tag() == tag_ref && stream() == b.stream() &&
         (b._w1 & offset_mask) == (_w1 & offset_mask) + have ) {
        // The stretch goes on: one longer reference, when its size fits.
        if ( InputBytes r = refer(*stream(), _w1 & offset_mask, have + n); r.refers() ) {
            *this = std::move(r);
            return;
        }
    }
    std::string_view add = b.view();
    // Room is not stored but derived from the length, so allocations must use capacityFor() too.
    size_t cap = capacityFor(have);
    if ( tag() == tag_own && have + n <= cap ) {
        std::memcpy(reinterpret_cast<char*>(_w0) + have, add.data(), n);
        _w1 = have + n;
        return;
    }
    std::string_view old = view();
    size_t ncap = capacityFor(have + n);
    char* p = static_cast<char*>(detail::poolAllocate(ncap));
    std::memcpy(p, old.data(), have);
    std::memcpy(p + have, add.data(), n);
    // Only now, as `old` points into the present storage.
    release();
    _w0 = reinterpret_cast<uintptr_t>(p);
    _w1 = have + n;
}

} // namespace hilti::rt
