/*
 * Reduces a capture to the printable text its packets carry. ReadPCAPGlobalHeader has to consume
 * the header first, since it yields the link type and byte order that StringsReader needs for the
 * records after it. For each record the reader loads the frame, and ApplicationPayload strips
 * link, IP and transport headers in turn. Each step returns a view into the same frame, or an
 * empty one when a length does not fit.
 */
#include "retrieval/pcapstrings.h"

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "vfs/pcapformat.h"

namespace retrieval {

namespace {

base::Bytes Transport(uint8_t proto, base::Bytes p) {
  if (proto == 6) {  // TCP
    if (p.size() < 20) return {};
    // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32, so the payload begins at byte
    // 32.
    size_t off = static_cast<size_t>(p[12] >> 4) * 4;
    if (off < 20 || off > p.size()) return {};
    return p.subspan(off);
  }
  if (proto == 17) {  // UDP
    if (p.size() < 8) return {};
    return p.subspan(8);
  }
  return {};
}

base::Bytes IPv4(base::Bytes p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return {};
  size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
  size_t total = base::Be16(&p[2]);
  if (ihl < 20 || ihl > p.size()) return {};
  // A 60-byte frame leaves 46 bytes here; with a total of 40 the last 6 are padding and would
  // otherwise show as payload. A total beyond the captured bytes, or below the header length,
  // trims nothing.
  if (total >= ihl && total < p.size()) p = p.first(total);  // drop Ethernet padding
  // Only the first fragment carries the transport header.
  if ((base::Be16(&p[6]) & 0x1fff) != 0) return {};
  return Transport(p[9], p.subspan(ihl));
}

base::Bytes IPv6(base::Bytes p) {
  if (p.size() < 40 || (p[0] >> 4) != 6) return {};
  size_t plen = base::Be16(&p[4]);
  uint8_t next = p[6];
  base::Bytes rest = p.subspan(40);
  if (plen <= rest.size()) rest = rest.first(plen);
  for (int hops = 0; hops < 8; ++hops) {
    if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination
      if (rest.size() < 8) return {};
      // The length byte leaves out the first 8 bytes: a value of 1 means 16.
      size_t len = (static_cast<size_t>(rest[1]) + 1) * 8;
      if (len > rest.size()) return {};
      next = rest[0];
      rest = rest.subspan(len);
    } else if (next == 44) {  // fragment
      if (rest.size() < 8) return {};
      // The mask drops the three flag bits and keeps the offset; a later fragment has no transport
      // header to parse.
      if ((base::Be16(&rest[2]) & 0xfff8) != 0) return {};
      next = rest[0];
      rest = rest.subspan(8);
    } else {
      break;
    }
  }
  return Transport(next, rest);
}

base::Bytes Network(base::Bytes p) {
  if (p.empty()) return {};
  switch (p[0] >> 4) {
    case 4: return IPv4(p);
    case 6: return IPv6(p);
    default: return {};
  }
}

}  // namespace

base::Bytes ApplicationPayload(base::Bytes frame, uint32_t linkType) {
  if (linkType == kLinkRaw) return Network(frame);
  if (linkType != kLinkEthernet) return {};
  if (frame.size() < 14) return {};
  uint16_t type = base::Be16(&frame[12]);
  size_t off = 14;
  // 802.1Q and 802.1ad tags, possibly stacked.
  while ((type == 0x8100 || type == 0x88a8 || type == 0x9100) && frame.size() >= off + 4) {
    // With one tag the real type is at byte 16 and the packet begins at 18.
    type = base::Be16(&frame[off + 2]);
    off += 4;
  }
  if (type == 0x0800) return IPv4(frame.subspan(off));
  if (type == 0x86dd) return IPv6(frame.subspan(off));
  return {};
}

base::Result<uint32_t> ReadPCAPGlobalHeader(base::Reader& in, bool* swapped) {
  uint8_t h[vfs::kPCAPHeaderSize];
  base::IOResult r = base::ReadFull(in, base::MutableBytes(h, sizeof h));
  if (!r.ok()) return *r.err;
  const std::optional<bool> swap = vfs::PCAPSwapped(h);
  if (!swap) return base::Error("pcap: unknown magic number", base::ErrorKind::InvalidArgument);
  *swapped = *swap;
  return vfs::PCAPField(h + 20, *swap);
}

base::IOResult StringsReader::Read(base::MutableBytes buf) {
  size_t n = 0;
  while (n < buf.size()) {
    if (left_ > 0) {
      size_t take = std::min(left_, buf.size() - n);
      std::memcpy(buf.data() + n, text_, take);
      text_ += take;
      left_ -= take;
      n += take;
      continue;
    }
    // The last bytes and the end of the stream can come from the same call.
    if (ended_) return {n, base::EndOfStream()};
    uint8_t rh[vfs::kPCAPRecordHeaderSize];
    base::IOResult r = base::ReadFull(in_, base::MutableBytes(rh, sizeof rh));
    uint32_t caplen = r.ok() ? vfs::ReadPCAPRecordHeader(rh, swapped_).caplen : 0;
    // Past a record larger than any we write there is no capture to read.
    if (!r.ok() || caplen > vfs::kLargestCapture) {
      ended_ = true;
      continue;
    }
    // Reached only with left_ at 0, so no unread text_ points into the buffer that may move here.
    frame_.resize(caplen);
    r = base::ReadFull(in_, base::MutableBytes(frame_.data(), frame_.size()));
    if (!r.ok()) {
      ended_ = true;
      continue;
    }
    base::Bytes payload = ApplicationPayload(base::Bytes(frame_.data(), frame_.size()), link_);
    if (payload.empty()) continue;
    // The payload lies inside frame_, which this reader owns and may overwrite.
    auto* text = const_cast<uint8_t*>(payload.data());
    for (size_t i = 0; i < payload.size(); ++i) text[i] = Printable(text[i]) ? text[i] : '.';
    text_ = text;
    left_ = payload.size();
  }
  return {n, std::nullopt};
}

}  // namespace retrieval
