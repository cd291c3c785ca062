/*
 * Builds the PCAP file header once, on first use, and copies it out in pieces for callers that
 * keep their own position.
 */
#include "vfs/pcapformat.h"

#include <algorithm>
#include <cstring>

namespace vfs {

const std::string& PCAPGlobalHeader() {
  static const std::string h = [] {
    // Bytes 8 to 15 are not set below and stay zero.
    uint8_t b[kPCAPHeaderSize] = {};
    base::PutLe32(b, 0xA1B2C3D4);
    base::PutLe16(b + 4, 2);
    base::PutLe16(b + 6, 4);
    base::PutLe32(b + 16, kPCAPSnapLen);
    base::PutLe32(b + 20, 1);
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
  }();
  return h;
}

size_t CopyPCAPGlobalHeader(std::span<uint8_t> buf, size_t& at) {
  const std::string& h = PCAPGlobalHeader();
  // Also keeps the unsigned subtraction below from wrapping when `at` is past the end.
  if (at >= h.size()) return 0;
  const size_t n = std::min(buf.size(), h.size() - at);
  std::memcpy(buf.data(), h.data() + at, n);
  at += n;
  return n;
}

}  // namespace vfs
