// The strings view of a capture: the transport payload of each packet
// (Ethernet with VLAN tags, IPv4, IPv6, TCP, UDP), with unprintable bytes
// shown as ".".
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace retrieval {

inline constexpr uint32_t kLinkEthernet = 1;
inline constexpr uint32_t kLinkRaw = 101;

// The application payload of one frame: empty when the packet has none
// (no transport layer we decode, or nothing after its header).
base::Bytes ApplicationPayload(base::Bytes frame, uint32_t linkType);

// Whether the strings view keeps the byte as it is.
inline bool Printable(uint8_t b) { return b == 9 || b == 10 || b == 11 || b == 13 || (b >= 32 && b <= 128); }

// Reads the PCAP global header; its link type, or the read error.
base::Result<uint32_t> ReadPCAPGlobalHeader(base::Reader& in, bool* swapped);

// The view of the packets after the global header, made as it is read: it
// ends (EndOfStream) at the end of the stream or at its first read failure.
class StringsReader : public base::Reader {
 public:
  StringsReader(base::Reader& in, uint32_t linkType, bool swapped) : in_(in), link_(linkType), swapped_(swapped) {}
  base::IOResult Read(base::MutableBytes buf) override;

 private:
  base::Reader& in_;
  uint32_t link_;
  bool swapped_;
  bool ended_ = false;
  std::vector<uint8_t> frame_;  // the packet last read; its view is made in place
  const uint8_t* text_ = nullptr;
  size_t left_ = 0;  // of the view, not yet read
};

}  // namespace retrieval
