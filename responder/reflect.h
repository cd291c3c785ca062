// Turning a captured GENEVE frame around: Ethernet and IPv4 addresses
// swapped, the IPv4 header rebuilt with a fresh checksum, everything behind
// the IPv4 header sent back as received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace parrystep {

inline constexpr std::size_t kEthernetHeaderLen = 14;
inline constexpr std::size_t kIPv4MinHeaderLen = 20;
inline constexpr std::size_t kMinFrameLen = 60;
inline constexpr uint16_t kEthernetTypeIPv4 = 0x0800;

struct EthernetLayer {
  std::array<uint8_t, 6> dst{};
  std::array<uint8_t, 6> src{};
  uint16_t ethernetType = 0;
  std::span<const uint8_t> payload;

  bool decode(std::span<const uint8_t> frame);
  void serializeTo(std::vector<uint8_t>& out) const;
};

struct IPv4Layer {
  uint8_t version = 0;
  uint8_t ihl = 0;  // header length in 32-bit words
  uint8_t tos = 0;
  uint16_t length = 0;
  uint16_t id = 0;
  uint8_t flags = 0;
  uint16_t fragOffset = 0;
  uint8_t ttl = 0;
  uint8_t protocol = 0;
  uint16_t checksum = 0;
  std::array<uint8_t, 4> src{};
  std::array<uint8_t, 4> dst{};
  std::span<const uint8_t> options;
  std::span<const uint8_t> payload;

  enum class Result { Ok, Short, BadVersion, BadHeaderLength, BadTotalLength, Truncated };
  Result decode(std::span<const uint8_t> data);
  // Writes the header with a checksum computed over the bytes written, then
  // the payload. Stores the new checksum in `checksum`.
  void serializeTo(std::vector<uint8_t>& out);
};

enum class LayerType : uint8_t { Ethernet, IPv4 };

// The layer types decoded from one frame, outermost first. Fixed capacity:
// only the two outer layers are ever decoded.
struct DecodedLayers {
  std::array<LayerType, 2> types{};
  std::size_t count = 0;
  void clear() { count = 0; }
  void push(LayerType t) { types[count++] = t; }
  std::span<const LayerType> view() const { return {types.data(), count}; }
};

// Decodes Ethernet and then IPv4, into caller-owned layer records, and stops
// at the first layer it does not know.
class LayerParser {
 public:
  LayerParser(EthernetLayer& eth, IPv4Layer& ip) : eth_(eth), ip_(ip) {}
  // Fills `decoded`; the IPv4 decode result tells why IPv4 is missing when
  // the Ethernet type says it should be there.
  IPv4Layer::Result decodeLayers(std::span<const uint8_t> frame, DecodedLayers& decoded);

 private:
  EthernetLayer& eth_;
  IPv4Layer& ip_;
};

enum class ReflectResult {
  Reflected,
  NotEthernet,   // shorter than an Ethernet header
  NotIPv4,       // another Ethernet type (IPv6, VLAN tag, ...)
  BadIPv4,       // an IPv4 header that does not decode
};

const char* describe(ReflectResult r);

// One handler task's decoding state and output buffer, made once and reused
// for every frame so that the per-frame path allocates nothing once the
// buffer has grown to the largest frame seen.
class Reflector {
 public:
  Reflector();
  Reflector(const Reflector&) = delete;
  Reflector& operator=(const Reflector&) = delete;
  ReflectResult reflect(std::span<const uint8_t> frame);
  // The frame to send; valid after `reflect` returned Reflected.
  std::span<const uint8_t> output() const { return out_; }

 private:
  EthernetLayer eth_;
  IPv4Layer ip_;
  LayerParser parser_;
  DecodedLayers decoded_;
  std::vector<uint8_t> out_;
};

// Internet checksum (RFC 1071) of `data`, as the 16-bit value to store.
uint16_t internetChecksum(std::span<const uint8_t> data);

// A text description of a frame: a summary line and one line per decoded
// layer, for debug output.
std::string describeFrame(std::span<const uint8_t> frame);

}  // namespace parrystep
