// The connections of a capture kept for a while after their close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "conn_key.h"

namespace replay {

// A closed connection is kept for a while, as a host keeps it: a segment
// that comes after the close (a retransmission, or a side's data racing the
// other's reset) still belongs to it, and opens no connection of its own
// with the roles swapped. A SYN opens a new one. How long, in capture time,
// and how many are kept at most:
constexpr int64_t closed_linger = 5'000'000;
constexpr size_t closed_most = 16384;

// The connections kept after their close, apart from the open ones, so that
// a segment of an open connection looks through no more than those: by key,
// in the order they closed, each with the time of its close. One whose key
// has opened again stays in the order, dropped, until it leaves it.
class ClosedConns {
public:
    struct Entry {
        ConnKey key;
        int64_t at = 0;
        uint32_t tag = 0; // the key's hash, low half
        bool live = false;
    };

    Entry* find(const ConnKey& key);

    // Adds `key`, closed at `at`, as the last one; the oldest goes first
    // when closed_most are kept.
    void add(const ConnKey& key, int64_t at);

    // Drops the entry of a key that opens again.
    void drop(Entry& e);

    // Takes out the oldest entries while they have been dropped or have
    // been kept long enough at `now`.
    void expire(int64_t now);

private:
    void popOldest();

    // An index slot: the entry's tag and its number in the order (counted
    // modulo 2^31, plus one; 0 for an empty slot).
    struct Slot {
        uint32_t tag = 0;
        uint32_t ref = 0;
    };

    static uint32_t ref(uint64_t id) { return static_cast<uint32_t>(id & 0x7fffffff) + 1; }
    Entry& entry(uint32_t ref) { return _ring[(ref - 1) & (_ring.size() - 1)]; }
    uint32_t refOf(const Entry& e) const;

    void insertSlot(uint32_t tag, uint32_t r);

    // Takes the slot of `e` out, moving up those after it that may.
    void eraseSlot(const Entry& e);

    void growRing();

    void growSlots();

    std::vector<Entry> _ring; // a power of two in size
    uint64_t _first = 0;      // the number of the oldest entry
    size_t _n = 0;            // entries in the order, dropped ones included
    size_t _live = 0;         // entries not dropped
    std::vector<Slot> _slots; // a power of two in size, at most half full
    size_t _mask = 0;
};

} // namespace replay
