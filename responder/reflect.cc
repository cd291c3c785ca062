/*
 * Decodes the Ethernet and IPv4 headers of a frame into layer records, swaps their addresses and
 * serializes them into a reusable buffer. The records hold copies of the header fields, but their
 * options and payload are views into the input frame, which must therefore stay alive and
 * unchanged until serialization is done. Reflector keeps its records and buffer from frame to
 * frame, so the list of decoded layers, not the records, tells what is current. describeFrame runs
 * the same parser over records of its own and renders them as text.
 */
#include "reflect.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace parrystep {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void putBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

template <std::size_t N>
void putBytes(std::vector<uint8_t>& out, const std::array<uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

void putBytes(std::vector<uint8_t>& out, std::span<const uint8_t> s) {
  out.insert(out.end(), s.begin(), s.end());
}

// A frame never exceeds what a 16-bit IPv4 total length can describe plus the
// Ethernet header; reserving that up front keeps the first frames from
// growing the buffer.
constexpr std::size_t kInitialOutput = kEthernetHeaderLen + 65535;

}  // namespace

bool EthernetLayer::decode(std::span<const uint8_t> frame) {
  if (frame.size() < kEthernetHeaderLen) return false;
  std::copy_n(frame.begin(), 6, dst.begin());
  std::copy_n(frame.begin() + 6, 6, src.begin());
  ethernetType = be16(frame.data() + 12);
  payload = frame.subspan(kEthernetHeaderLen);
  return true;
}

void EthernetLayer::serializeTo(std::vector<uint8_t>& out) const {
  putBytes(out, dst);
  putBytes(out, src);
  putBe16(out, ethernetType);
}

IPv4Layer::Result IPv4Layer::decode(std::span<const uint8_t> data) {
  if (data.size() < kIPv4MinHeaderLen) return Result::Short;
  const uint8_t* p = data.data();
  version = p[0] >> 4;
  ihl = p[0] & 0x0f;
  tos = p[1];
  length = be16(p + 2);
  id = be16(p + 4);
  flags = static_cast<uint8_t>(p[6] >> 5);
  // Flags and offset share these 16 bits: 0x2001 gives flags 1 (MF) and offset 1, which counts
  // units of 8 bytes.
  fragOffset = be16(p + 6) & 0x1fff;
  ttl = p[8];
  protocol = p[9];
  checksum = be16(p + 10);
  std::copy_n(p + 12, 4, src.begin());
  std::copy_n(p + 16, 4, dst.begin());
  if (version != 4) return Result::BadVersion;
  const std::size_t headerLen = std::size_t{ihl} * 4;
  // The lower bound also keeps the options length below from wrapping around: ihl 5 means 20 bytes
  // and no options, ihl 15 means 60 bytes and 40 of options.
  if (ihl < 5 || headerLen > data.size()) return Result::BadHeaderLength;
  // Senders that offload segmentation hand over packets whose total length
  // is still 0: the packet then runs to the end of the captured frame.
  std::size_t total = length;
  if (total == 0) {
    if (data.size() > 0xffff) return Result::BadTotalLength;
    total = data.size();
    // Stored back so that the header sent out carries a real length: 1500 bytes behind the
    // Ethernet header give length 1500.
    length = static_cast<uint16_t>(total);
  }
  if (total < headerLen) return Result::BadTotalLength;
  // A packet cut short by the capture cannot be sent back whole; sending what
  // is there under the original total length would be a malformed packet.
  if (total > data.size()) return Result::Truncated;
  options = data.subspan(kIPv4MinHeaderLen, headerLen - kIPv4MinHeaderLen);
  // Ends at the total length rather than at the end of the data, which drops Ethernet padding:
  // with 46 bytes of data, a total of 28 and a 20-byte header, the payload is 8 bytes.
  payload = data.subspan(headerLen, total - headerLen);
  return Result::Ok;
}

void IPv4Layer::serializeTo(std::vector<uint8_t>& out) {
  // The buffer may already hold the Ethernet header, so the checksum range and its position are
  // relative to this point; with 14 bytes before it, the checksum lands at 24 and 25.
  const std::size_t start = out.size();
  out.push_back(static_cast<uint8_t>(version << 4 | (ihl & 0x0f)));
  out.push_back(tos);
  putBe16(out, length);
  putBe16(out, id);
  putBe16(out, static_cast<uint16_t>(flags << 13 | (fragOffset & 0x1fff)));
  out.push_back(ttl);
  out.push_back(protocol);
  // The checksum is computed with its own field as zero, then patched in.
  putBe16(out, 0);
  putBytes(out, src);
  putBytes(out, dst);
  putBytes(out, options);
  // Must run after the options and before the payload are appended, because it covers everything
  // from start to the buffer's current end.
  checksum = internetChecksum(std::span<const uint8_t>(out).subspan(start));
  out[start + 10] = static_cast<uint8_t>(checksum >> 8);
  out[start + 11] = static_cast<uint8_t>(checksum);
  putBytes(out, payload);
}

IPv4Layer::Result LayerParser::decodeLayers(std::span<const uint8_t> frame,
                                            DecodedLayers& decoded) {
  decoded.clear();
  // Short can come from either layer; an empty decoded list is what marks the Ethernet header as
  // the one that failed.
  if (!eth_.decode(frame)) return IPv4Layer::Result::Short;
  decoded.push(LayerType::Ethernet);
  // Ok here means only that nothing failed; the caller sees from the single decoded layer that
  // there is no IPv4.
  if (eth_.ethernetType != kEthernetTypeIPv4) return IPv4Layer::Result::Ok;
  const auto r = ip_.decode(eth_.payload);
  if (r == IPv4Layer::Result::Ok) decoded.push(LayerType::IPv4);
  return r;
}

const char* describe(ReflectResult r) {
  switch (r) {
    case ReflectResult::Reflected: return "reflected";
    case ReflectResult::NotEthernet: return "not an Ethernet frame";
    case ReflectResult::NotIPv4: return "not IPv4";
    case ReflectResult::BadIPv4: return "IPv4 header does not decode";
  }
  return "unknown";
}

// The parser refers to this object's own eth_ and ip_, so reflect finds the decoded fields there.
Reflector::Reflector() : parser_(eth_, ip_) { out_.reserve(kInitialOutput); }

ReflectResult Reflector::reflect(std::span<const uint8_t> frame) {
  const auto r = parser_.decodeLayers(frame, decoded_);
  const auto layers = decoded_.view();
  if (layers.empty()) return ReflectResult::NotEthernet;
  if (layers.size() < 2) {
    return eth_.ethernetType == kEthernetTypeIPv4 && r != IPv4Layer::Result::Ok
               ? ReflectResult::BadIPv4
               : ReflectResult::NotIPv4;
  }
  for (const LayerType t : layers) {
    if (t == LayerType::Ethernet) {
      std::swap(eth_.src, eth_.dst);
    } else if (t == LayerType::IPv4) {
      std::swap(ip_.src, ip_.dst);
      break;
    }
  }
  // Clearing keeps the capacity, but overwrites the previous frame, so a span from output() holds
  // only until the next call.
  out_.clear();
  eth_.serializeTo(out_);
  ip_.serializeTo(out_);
  // Zeros replace any padding dropped in decoding: 14 + 28 = 42 bytes are filled up to 60.
  if (out_.size() < kMinFrameLen) out_.resize(kMinFrameLen, 0);
  return ReflectResult::Reflected;
}

// Adds 16-bit big-endian words, folds the carries back into the low half and inverts the result:
// 0xffff + 0x0001 = 0x10000 folds to 0x0001 and yields 0xfffe.
uint16_t internetChecksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += be16(data.data() + i);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (i < data.size()) sum += static_cast<uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

namespace {

std::string mac(const std::array<uint8_t, 6>& a) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", a[0], a[1], a[2], a[3], a[4],
                     a[5]);
}

std::string ip4(const std::array<uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string ethernetTypeName(uint16_t t) {
  switch (t) {
    case 0x0800: return "IPv4";
    case 0x86dd: return "IPv6";
    case 0x0806: return "ARP";
    case 0x8100: return "Dot1Q";
    case 0x88a8: return "QinQ";
    default: return fmt::format("0x{:04x}", t);
  }
}

std::string protocolName(uint8_t p) {
  switch (p) {
    case 1: return "ICMPv4";
    case 6: return "TCP";
    case 17: return "UDP";
    case 47: return "GRE";
    default: return fmt::format("{}", p);
  }
}

std::string flagNames(uint8_t f) {
  std::string s;
  if (f & 4) s += "EVIL|";
  if (f & 2) s += "DF|";
  if (f & 1) s += "MF|";
  // Drops the trailing separator: 6 gives "EVIL|DF", and 0 stays an empty string.
  if (!s.empty()) s.pop_back();
  return s;
}

}  // namespace

std::string describeFrame(std::span<const uint8_t> frame) {
  EthernetLayer eth;
  IPv4Layer ip;
  LayerParser parser(eth, ip);
  DecodedLayers decoded;
  const auto r = parser.decodeLayers(frame, decoded);
  std::string s = fmt::format("PACKET: {} bytes\n", frame.size());
  std::size_t offset = 0;
  int n = 1;
  for (const LayerType t : decoded.view()) {
    if (t == LayerType::Ethernet) {
      s += fmt::format("- Layer {} ({} bytes) = Ethernet\t{{SrcMAC={} DstMAC={} EthernetType={}}}\n",
                       n++, kEthernetHeaderLen, mac(eth.src), mac(eth.dst),
                       ethernetTypeName(eth.ethernetType));
      offset += kEthernetHeaderLen;
    } else {
      s += fmt::format(
          "- Layer {} ({} bytes) = IPv4\t{{Version={} IHL={} TOS={} Length={} Id={} Flags={} "
          "FragOffset={} TTL={} Protocol={} Checksum={} SrcIP={} DstIP={} Options={}}}\n",
          n++, std::size_t{ip.ihl} * 4, ip.version, ip.ihl, ip.tos, ip.length, ip.id,
          flagNames(ip.flags), ip.fragOffset, ip.ttl, protocolName(ip.protocol), ip.checksum,
          ip4(ip.src), ip4(ip.dst), ip.options.size());
      offset += std::size_t{ip.ihl} * 4;
    }
  }
  // Tells an IPv4 header that failed to decode from a frame of another type, since both leave only
  // the Ethernet layer in the list.
  const bool ipFailed = decoded.count == 1 && eth.ethernetType == kEthernetTypeIPv4 &&
                        r != IPv4Layer::Result::Ok;
  // Only header bytes are in the offset, so the remainder includes any Ethernet padding: a 60-byte
  // frame with a 20-byte IPv4 header shows 26 bytes, whatever its total length says.
  if (offset < frame.size()) {
    s += fmt::format("- Layer {} ({} bytes) = {}\n", n, frame.size() - offset,
                     ipFailed ? "DecodeFailure" : "Payload");
  }
  return s;
}

}  // namespace parrystep
