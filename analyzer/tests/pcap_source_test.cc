// What the capture reader makes of a packet's fields on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pcap_source.h"

// Each row's raw bytes go into a replay::Address, and its text() must match the expected string
// exactly.
TEST(PcapSource, AddressesAreWrittenInTheirFamilysNotation) {
    struct Case {
        std::vector<uint8_t> bytes;
        // In the last row 0x01, 0x0a gives "10a", its leading zero dropped, and the final four
        // bytes stay hex, not dotted decimal.
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{10, 0, 0, 1}, "10.0.0.1"},
        {{192, 168, 99, 100}, "192.168.99.100"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{9, 10, 199, 200}, "9.10.199.200"},
        {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fd00::1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0xa8, 0x01, 0x0a}, "2001:db8::c0a8:10a"},
    };
    for ( const auto& c : cases ) {
        replay::Address a;
        // No family is set: only the size, 4 or 16, tells the rows apart.
        a.size = static_cast<uint8_t>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), a.bytes);
        EXPECT_EQ(a.text(), c.text);
    }
}
