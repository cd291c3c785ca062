// A captured frame's TCP segment: the link layers, IPv4 and IPv6, TCP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace replay {

// An IP address as the packet carries it: 4 bytes for IPv4, 16 for IPv6.
struct Address {
    uint8_t size = 0;
    uint8_t bytes[16] = {};
    // The address as text, in its family's usual notation.
    std::string text() const;
};

struct TcpSegment {
    Address src;
    Address dst;
    uint16_t sport = 0;
    uint16_t dport = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    bool syn = false;
    bool fin = false;
    bool rst = false;
    bool has_ack = false;
    // The window the sender offers, as the header carries it, and on a SYN
    // the shift its window-scale option asks for (-1 without the option).
    uint16_t window = 0;
    int8_t wscale = -1;
    std::string_view payload;
    // When the packet was captured: microseconds since the epoch.
    int64_t time = 0;
};

// Calls `f` with the TCP segment that the frame of `n` bytes at `p`, of
// libpcap link type `dlt` and captured at `time`, carries, if it carries
// one: Ethernet (with stacked VLAN tags), Linux cooked (v1 and v2), BSD
// loopback and raw IP links; IPv4 and IPv6. IP fragments are not
// reassembled.
void decodeFrame(int dlt, const uint8_t* p, size_t n, int64_t time, const std::function<void(const TcpSegment&)>& f);

} // namespace replay
