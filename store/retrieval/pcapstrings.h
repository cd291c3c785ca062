// The strings view of a capture: the transport payload of each packet
// (Ethernet with VLAN tags, IPv4, IPv6, TCP, UDP), with unprintable bytes
// shown as ".".
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/io.h"

namespace pcapstrings {

inline constexpr uint32_t kLinkEthernet = 1;
inline constexpr uint32_t kLinkRaw = 101;

// The application payload of one frame: empty when the packet has none
// (no transport layer we decode, or nothing after its header).
base::Bytes ApplicationPayload(base::Bytes frame, uint32_t linkType);

// Whether the strings view keeps the byte as it is.
inline bool Printable(uint8_t b) { return b == 9 || b == 10 || b == 11 || b == 13 || (b >= 32 && b <= 128); }

// Reads the PCAP global header; its link type, or the read error.
base::Result<uint32_t> ReadGlobalHeader(base::Reader& in, bool* swapped);

// Writes the view of every packet after the global header until the end of
// the stream or its first read failure.
base::Status WriteStrings(base::Reader& in, uint32_t linkType, bool swapped, base::Writer& out);

}  // namespace pcapstrings
