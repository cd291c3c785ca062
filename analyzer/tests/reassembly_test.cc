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

// Bytes beyond a hole wait for it, but not for ever: once the other side
// acknowledges bytes past the hole (the receiver had them, the capture
// missed them), or more than a bound waits beyond it, the hole is a gap,
// and from there on the direction holds and delivers nothing.
TEST(Reassembly, ADirectionPastAGapHoldsNothing) {
    struct Case {
        const char* name;
        int64_t ack;         // the other side's acknowledgement after the hole, relative; -1 for none
        uint64_t after;      // bytes sent beyond the hole afterwards, in 1000-byte segments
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
        std::string delivered;
        std::vector<std::pair<uint64_t, uint64_t>> gaps;
        replay::DirectionReassembler d([&](std::string_view b) { delivered.append(b); },
                                       [&](uint64_t off, uint64_t len) { gaps.emplace_back(off, len); },
                                       [](uint64_t) {});
        d.syn(999);
        d.segment(1000, "abc", false);
        d.segment(1010, "0123456789", false); // bytes 3..9 are missing
        EXPECT_EQ(d.held(), 10u);
        if ( c.ack >= 0 )
            d.ack(static_cast<uint32_t>(1000 + c.ack));
        const std::string line(1000, 'x');
        uint64_t most = 0;
        for ( uint64_t sent = 0; sent < c.after; sent += line.size() ) {
            d.segment(static_cast<uint32_t>(1020 + sent), line, false);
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
            d.segment(1003, "defghij", false);
            EXPECT_EQ(d.held(), 0u);
            EXPECT_EQ(delivered, "abcdefghij0123456789" + std::string(c.after, 'x'));
        }
        d.segment(static_cast<uint32_t>(1020 + c.after), "", true);
        EXPECT_TRUE(d.finished()) << "the FIN ends the direction either way";
    }
}

