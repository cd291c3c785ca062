// The reassembly of one TCP direction on its own: holes, gaps and what is
// held meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reassembly.h"

namespace {
// A direction and what it hands on; step() runs one packet of the
// connection, `after` microseconds after the one before.
struct Direction : replay::DirectionReassembler::Sink {
    std::string delivered;
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    replay::DirectionReassembler d{*this, 0};
    uint32_t packet = 0;
    int64_t time = 0;

    void deliver(int, std::string_view b, replay::Carried) override { delivered.append(b); }
    void gap(int, uint64_t off, uint64_t len) override { gaps.emplace_back(off, len); }
    void afterEnd(int, uint64_t) override {}

    template<typename F>
    void step(int64_t after, F f) {
        f(d);
        d.expire(++packet, time += after);
    }
};
} // namespace

// Bytes beyond a hole wait for it, but not for ever: once the other side
// acknowledges bytes past the hole (the receiver had them, the capture
// missed them) and the capture has not filled it over the window that
// follows, or once more than a bound waits beyond it, the hole is a gap,
// and from there on the direction holds and delivers nothing.
TEST(Reassembly, ADirectionPastAGapHoldsNothing) {
    struct Case {
        const char* name;
        int64_t ack;         // the other side's acknowledgement after the hole, relative; -1 for none
        uint64_t after;      // bytes sent beyond the hole afterwards, in 1000-byte segments 100 ms apart
        bool gap;            // a gap before the end
    } cases[] = {
        {"acknowledged past the hole", 20, 64000, true},
        {"acknowledged up to the hole", 3, 64000, false},
        {"no acknowledgement, a little beyond the hole", -1, 64000, false},
        {"no acknowledgement, more beyond the hole than is held", -1,
         replay::DirectionReassembler::most_held + 100000, true},
    };
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        Direction dir;
        auto& [delivered, gaps, d, packet, time] = dir;
        auto step = [&](auto f) { dir.step(100000, [&](auto&) { f(); }); };
        step([&] { d.syn(999); });
        step([&] { d.segment(1000, "abc", false); });
        step([&] { d.segment(1010, "0123456789", false); }); // bytes 3..9 are missing
        EXPECT_EQ(d.held(), 10u);
        if ( c.ack >= 0 )
            step([&] { d.ack(static_cast<uint32_t>(1000 + c.ack)); });
        const std::string line(1000, 'x');
        uint64_t most = 0;
        for ( uint64_t sent = 0; sent < c.after; sent += line.size() ) {
            step([&] { d.segment(static_cast<uint32_t>(1020 + sent), line, false); });
            most = std::max(most, d.held());
        }
        EXPECT_EQ(delivered, "abc");
        EXPECT_LE(most, replay::DirectionReassembler::most_held);
        if ( c.gap ) {
            ASSERT_EQ(gaps.size(), 1u) << "reported before the end";
            EXPECT_EQ(gaps[0], std::make_pair(uint64_t(3), uint64_t(7)));
            EXPECT_EQ(d.held(), 0u) << "nothing kept past the gap";
            EXPECT_TRUE(d.pastGap());
        }
        else {
            EXPECT_TRUE(gaps.empty());
            EXPECT_EQ(d.held(), 10 + c.after);
            // The missing bytes arrive: everything goes on in order.
            step([&] { d.segment(1003, "defghij", false); });
            EXPECT_EQ(d.held(), 0u);
            EXPECT_EQ(delivered, "abcdefghij0123456789" + std::string(c.after, 'x'));
        }
        step([&] { d.segment(static_cast<uint32_t>(1020 + c.after), "", true); });
        EXPECT_TRUE(d.finished()) << "the FIN ends the direction either way";
    }
}

// Packets a few places out of order: a hole that the other side has
// acknowledged past is no gap while the capture fills it within the
// connection's next 16 packets or within a second of capture time; past
// both, it is one, and so it is once more than the bound waits beyond it,
// window or not.
TEST(Reassembly, AHoleFilledWithinTheWindowIsNoGap) {
    const uint64_t W = replay::DirectionReassembler::window_packets;
    struct Case {
        const char* name;
        uint64_t packets;   // the other side's packets between the ACK and the missing bytes
        int64_t spacing;    // microseconds between two of them
        uint64_t size;      // bytes each of them brings beyond the hole (from the same sender)
        bool gap;
    } cases[] = {
        {"the next packet", 0, 1000, 0, false},
        {"16 packets later, 16 s later", W - 1, 1000000, 0, false},
        {"100 packets later within the second", 100, 5000, 0, false},
        {"17 packets and more than a second later", W, 100000, 0, true},
        {"more held than the bound, within the window", 5, 1000, replay::DirectionReassembler::most_held / 4, true},
    };
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        Direction dir;
        auto& [delivered, gaps, d, packet, time] = dir;
        auto step = [&](int64_t after, auto f) { dir.step(after, [&](auto&) { f(); }); };
        step(0, [&] { d.syn(99); });
        step(1000, [&] { d.segment(100, "abc", false); });
        // "def" and "ghi" swap places, with the receiver's ACK of both between.
        step(1000, [&] { d.segment(106, "ghi", false); });
        step(1000, [&] { d.ack(109); });
        uint32_t seq = 109;
        std::string more;
        for ( uint64_t k = 0; k < c.packets; k++ )
            step(c.spacing, [&] {
                if ( c.size ) {
                    std::string b(c.size, static_cast<char>('j' + k));
                    d.segment(seq, b, false);
                    seq += static_cast<uint32_t>(b.size());
                    more += b;
                }
                else
                    d.ack(109);
            });
        step(c.spacing, [&] { d.segment(103, "def", false); });
        if ( c.gap ) {
            ASSERT_EQ(gaps.size(), 1u);
            EXPECT_EQ(gaps[0], std::make_pair(uint64_t(3), uint64_t(3)));
            EXPECT_EQ(delivered, "abc");
            EXPECT_EQ(d.held(), 0u);
        }
        else {
            EXPECT_TRUE(gaps.empty());
            EXPECT_EQ(delivered, "abcdefghi" + more);
        }
    }
}

// Where a direction starts whose SYN the capture does not show: at the
// first byte of its first segments put in order, across a hole that
// segments still to come may fill; wrapping sequence numbers and stray
// segments from far off change nothing.
TEST(Reassembly, ADirectionWithoutItsSynStartsWhereItsFirstBytesDo) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> segments; // sequence number and length, in capture order
        uint32_t start;
    } cases[] = {
        {"in order", {{100, 3}, {103, 3}}, 100},
        {"the first two swapped", {{103, 3}, {100, 3}, {106, 2}}, 100},
        {"overlapping", {{103, 5}, {100, 4}}, 100},
        {"a hole after the first", {{110, 3}, {101, 2}, {113, 2}}, 101},
        {"across 2^32", {{2, 3}, {0xfffffffeu, 4}}, 0xfffffffeu},
        {"a stray segment from far off", {{100, 3}, {100 - (64u << 20), 3}, {103, 1}}, 100},
        {"no bytes, a FIN", {{500, 0}}, 500},
    };
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replay::startWithoutSyn(c.segments), c.start);
    }
}
