/*
 * Keeps closed connections findable by key while holding them in the order they were added.
 * Entries sit in a ring under rising ids, and a linear-probing hash index refers to the live ones
 * by id. Dropping an entry removes it from the index alone; its place in the ring is freed once it
 * is the oldest. Both tables have power-of-two sizes, so a mask finds the place.
 */
#include "closed_conns.h"

namespace replay {

ClosedConns::Entry* ClosedConns::find(const ConnKey& key) {
    if ( ! _live )
        return nullptr;
    auto tag = static_cast<uint32_t>(ConnKeyHash()(key));
    // At most half of the slots are taken, so the probe always meets an empty one and ends.
    for ( size_t i = tag & _mask;; i = (i + 1) & _mask ) {
        const Slot& s = _slots[i];
        if ( ! s.ref )
            return nullptr;
        if ( s.tag == tag ) {
            Entry& e = entry(s.ref);
            if ( e.key == key )
                return &e;
        }
    }
}

void ClosedConns::add(const ConnKey& key, int64_t at) {
    if ( _n == closed_most )
        popOldest();
    if ( _n == _ring.size() )
        growRing();
    if ( 2 * (_live + 1) > _slots.size() )
        growSlots();
    uint64_t id = _first + _n++;
    Entry& e = _ring[id & (_ring.size() - 1)];
    e.key = key;
    e.at = at;
    e.tag = static_cast<uint32_t>(ConnKeyHash()(key));
    e.live = true;
    insertSlot(e.tag, ref(id));
    _live++;
}

void ClosedConns::drop(Entry& e) {
    eraseSlot(e);
    e.live = false;
    _live--;
}

void ClosedConns::expire(int64_t now) {
    while ( _n ) {
        const Entry& e = _ring[_first & (_ring.size() - 1)];
        // An entry closed at 1'000'000 still stays at 6'000'000 and leaves at 6'000'001.
        if ( e.live && e.at + closed_linger >= now )
            break;
        popOldest();
    }
}

void ClosedConns::popOldest() {
    // refOf counts from _first, so the entry has to leave the index before _first moves on.
    Entry& e = _ring[_first & (_ring.size() - 1)];
    if ( e.live )
        drop(e);
    _first++;
    _n--;
}

uint32_t ClosedConns::refOf(const Entry& e) const {
    auto at = static_cast<uint64_t>(&e - _ring.data());
    uint64_t first = _first & (_ring.size() - 1);
    // With 64 places and _first 70, the oldest is at place 6; place 3 gives 70 + ((3 - 6) & 63) =
    // 131.
    return ref(_first + ((at - first) & (_ring.size() - 1)));
}

void ClosedConns::insertSlot(uint32_t tag, uint32_t r) {
    size_t i = tag & _mask;
    while ( _slots[i].ref )
        i = (i + 1) & _mask;
    _slots[i] = Slot{tag, r};
}

void ClosedConns::eraseSlot(const Entry& e) {
    uint32_t r = refOf(e);
    size_t i = e.tag & _mask;
    while ( _slots[i].ref != r )
        i = (i + 1) & _mask;
    // A hole inside a run would end later probes too early and hide what lies behind it. With i at
    // 5 and j at 7, a slot whose home is 5 moves, and one whose home is 6 stays.
    for ( size_t j = (i + 1) & _mask; _slots[j].ref; j = (j + 1) & _mask ) {
        size_t home = _slots[j].tag & _mask;
        // The slot at j may fill i unless its home lies after i, up to j.
        if ( ((j - home) & _mask) >= ((j - i) & _mask) ) {
            _slots[i] = _slots[j];
            i = j;
        }
    }
    _slots[i] = Slot();
}

void ClosedConns::growRing() {
    std::vector<Entry> ring(_ring.empty() ? 64 : 2 * _ring.size());
    // Entries keep their ids and only change places, so the refs in the index stay valid; pointers
    // got from find do not.
    for ( uint64_t id = _first; id < _first + _n; id++ )
        ring[id & (ring.size() - 1)] = _ring[id & (_ring.size() - 1)];
    _ring.swap(ring);
}

void ClosedConns::growSlots() {
    _slots.assign(_slots.empty() ? 128 : 2 * _slots.size(), Slot());
    _mask = _slots.size() - 1;
    for ( uint64_t id = _first; id < _first + _n; id++ ) {
        const Entry& e = _ring[id & (_ring.size() - 1)];
        if ( e.live )
            insertSlot(e.tag, ref(id));
    }
}

} // namespace replay
