// Helpers shared by the codec's tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "s2/s2.h"

namespace s2::testing {

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline std::string Golden(const std::string& name) { return std::string(S2_GOLDEN_DIR) + "/" + name; }

// Something like a capture: record headers with a running time stamp and
// length, Ethernet/IP/TCP headers that barely change, and payloads that are
// partly text and partly noise.
inline std::vector<uint8_t> PcapLike(size_t n, uint64_t seed = 1) {
  std::vector<uint8_t> out;
  out.reserve(n + 2048);
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  uint32_t ts = 1700000000, us = 0;
  static const char kText[] = "GET /index.html HTTP/1.1\r\nHost: example.org\r\nUser-Agent: probe/1.0\r\n\r\n";
  while (out.size() < n) {
    uint32_t plen = 54 + static_cast<uint32_t>(rnd() % 1400);
    us += static_cast<uint32_t>(rnd() % 5000);
    uint32_t hdr[4] = {ts + us / 1000000, us % 1000000, plen, plen};
    auto* h = reinterpret_cast<const uint8_t*>(hdr);
    out.insert(out.end(), h, h + 16);
    static const uint8_t kEth[54] = {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e, 0x00, 0x1c, 0x42, 0x11, 0x22, 0x33, 0x08, 0x00,
                                    0x45, 0x00, 0x05, 0xdc, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00, 10,   0,
                                    0,    1,    10,   0,    0,    2,    0xc3, 0x50, 0x00, 0x50, 0x00, 0x00, 0x10, 0x00,
                                    0x00, 0x00, 0x20, 0x00, 0x50, 0x18, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    out.insert(out.end(), kEth, kEth + 54);
    out[out.size() - 54 + 19] = static_cast<uint8_t>(rnd());  // IP id
    for (uint32_t i = 54; i < plen; i++) {
      out.push_back(rnd() % 4 == 0 ? static_cast<uint8_t>(rnd()) : static_cast<uint8_t>(kText[i % (sizeof kText - 1)]));
    }
  }
  out.resize(n);
  return out;
}

inline std::vector<uint8_t> Noise(size_t n, uint64_t seed = 7) {
  std::vector<uint8_t> out(n);
  uint64_t x = seed * 0x2545f4914f6cdd1dull + 3;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

inline std::vector<uint8_t> Compress(const std::vector<uint8_t>& data, WriterOptions opt = {}, size_t piece = 0) {
  MemorySink sink;
  {
    Writer w(&sink, opt);
    if (piece == 0) piece = data.size() + 1;
    for (size_t off = 0; off < data.size(); off += piece) {
      size_t n = std::min(piece, data.size() - off);
      if (!w.Write(data.data() + off, n).ok()) return {};
    }
    if (!w.Close().ok()) return {};
  }
  return sink.data();
}

// Reads until the end or an error; every loop is bounded by the data size.
inline Status ReadAll(Reader& r, std::vector<uint8_t>* out, size_t piece = 100000) {
  std::vector<uint8_t> buf(piece);
  for (int guard = 0; guard < 10000000; guard++) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok()) return n.status().code() == Code::kEndOfStream ? Status{} : n.status();
    out->insert(out->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  return {Code::kCorrupt, "reader did not end"};
}

struct ChunkInfo {
  uint8_t type;
  size_t offset;  // of the chunk header in the stream
  size_t len;     // of the chunk after its header
  uint64_t ulen;  // uncompressed bytes of a data chunk
  uint64_t uoffset;
};

// Walks the framing only; used to check what writers produced.
std::vector<ChunkInfo> Chunks(const std::vector<uint8_t>& s);

struct TagStats {
  size_t literals = 0, copy1 = 0, copy2 = 0, copy4 = 0;
  size_t repeats[8] = {};  // by the 3-bit length code of a repeat copy
};
// Counts the element kinds of one block (preamble included); false if malformed.
bool CountTags(const uint8_t* block, size_t n, TagStats* stats);

}  // namespace s2::testing
