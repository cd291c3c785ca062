// Reads capture files and hands out the TCP segments inside them.
#pragma once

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
    std::string_view payload;
    // When the packet was captured: microseconds since the epoch.
    int64_t time = 0;
};

// Calls `f` for every TCP segment of a pcap or pcapng file (standard input
// for "-"), in capture order. Ethernet (with stacked VLAN tags), Linux cooked (v1 and v2), BSD
// loopback and raw IP links; IPv4 and IPv6. Returns an error text, empty on
// success.
std::string readCapture(const std::string& path, const std::function<void(const TcpSegment&)>& f);

} // namespace replay
