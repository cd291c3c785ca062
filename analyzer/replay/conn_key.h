// The key by which a capture's segments find their connection.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "frame.h"

namespace replay {

// A connection's two endpoints as its packets carry them, the same for
// both directions: the endpoint that sorts first (address, then port)
// comes first. Made, hashed and compared in whole words, and hashed once
// as it is made: every segment looks it up, and a connection's first and
// last segments more than once.
struct ConnKey {
    // The first endpoint's address, the second's, then both ports and the
    // address size.
    std::array<uint64_t, 5> w{};
    uint64_t hash = 0;
    // Whether the segment's source is the key's first endpoint.
    bool src_first = true;

    ConnKey() = default;
    ConnKey(const Address& src, uint16_t sport, const Address& dst, uint16_t dport) {
        uint64_t a[2], b[2];
        std::memcpy(a, src.bytes, 16);
        std::memcpy(b, dst.bytes, 16);
        // The addresses sort as their bytes do: as words in network order.
        uint64_t a0 = __builtin_bswap64(a[0]), b0 = __builtin_bswap64(b[0]);
        uint64_t a1 = __builtin_bswap64(a[1]), b1 = __builtin_bswap64(b[1]);
        src_first = a0 != b0 ? a0 < b0 : a1 != b1 ? a1 < b1 : sport <= dport;
        const uint64_t* first = src_first ? a : b;
        const uint64_t* second = src_first ? b : a;
        w = {first[0], first[1], second[0], second[1],
             uint64_t(src_first ? sport : dport) << 48 | uint64_t(src_first ? dport : sport) << 32 | src.size};
        auto mix = [](uint64_t h, uint64_t x) {
            h = (h ^ x) * 0x9e3779b97f4a7c15;
            return h ^ (h >> 29);
        };
        hash = mix(mix(mix(mix(mix(0, w[0]), w[1]), w[2]), w[3]), w[4]);
    }
    bool operator==(const ConnKey& o) const {
        return ((w[0] ^ o.w[0]) | (w[1] ^ o.w[1]) | (w[2] ^ o.w[2]) | (w[3] ^ o.w[3]) | (w[4] ^ o.w[4])) == 0;
    }
};

struct ConnKeyHash {
    size_t operator()(const ConnKey& k) const { return k.hash; }
};

} // namespace replay
