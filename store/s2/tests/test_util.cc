/*
 * Walks the chunks of a stream and the elements of a block by the lengths stored in them, without
 * decompressing, so that tests can check layout. The chunk walk stops quietly at a chunk that is
 * cut short. The block walk succeeds only when it ends exactly at n.
 */
#include "test_util.h"

#include <cstring>

#include "s2/detail/format.h"

namespace s2::testing {

std::vector<ChunkInfo> Chunks(const std::vector<uint8_t>& s) {
  std::vector<ChunkInfo> out;
  size_t off = 0;
  uint64_t u = 0;
  while (off + 4 <= s.size()) {
    ChunkInfo c{s[off], off, detail::Load24(&s[off + 1]), 0, u};
    if (off + 4 + c.len > s.size()) break;
    if (c.type == 0x00) {
      // The block follows the 4-byte header and a 4-byte checksum, and begins with its
      // uncompressed length.
      detail::GetUvarint(&s[off + 8], c.len - 4, &c.ulen);
    } else if (c.type == 0x01) {
      c.ulen = c.len - 4;
    }
    u += c.ulen;
    out.push_back(c);
    off += 4 + c.len;
  }
  return out;
}

bool CountTags(const uint8_t* p, size_t n, TagStats* st) {
  uint64_t len;
  size_t k = detail::GetUvarint(p, n, &len);
  if (k == 0) return false;
  size_t i = k;
  while (i < n) {
    uint8_t tag = p[i];
    switch (tag & 3) {
      case 0: {
        size_t l = tag >> 2;
        size_t extra = l < 60 ? 0 : l - 59;
        uint32_t v = static_cast<uint32_t>(l);
        if (extra) {
          if (i + 1 + extra > n) return false;
          v = 0;
          std::memcpy(&v, p + i + 1, extra);
        }
        // The stored value is the length minus one: tag 0xf0 followed by 99 skips 1 + 1 + 100
        // bytes.
        i += 1 + extra + size_t{v} + 1;
        st->literals++;
        break;
      }
      case 1: {
        if (i + 2 > n) return false;
        size_t off = ((tag & 0xe0) << 3) | p[i + 1];
        size_t code = (tag >> 2) & 7;
        i += 2;
        // Offset 0 marks a repeat; codes 5, 6 and 7 carry 1, 2 and 3 more length bytes.
        if (off == 0) {
          st->repeats[code]++;
          i += code == 5 ? 1 : code == 6 ? 2 : code == 7 ? 3 : 0;
        } else {
          st->copy1++;
        }
        break;
      }
      case 2:
        i += 3;
        st->copy2++;
        break;
      default:
        i += 5;
        st->copy4++;
        break;
    }
  }
  return i == n;
}

}  // namespace s2::testing
