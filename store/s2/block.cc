#include "s2/detail/block.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "s2/detail/crc32c.h"
#include "s2/detail/format.h"

namespace s2::detail {

size_t MaxChunkLen(size_t n) {
  return kChunkHeaderLen + kChecksumLen + 10 + std::max(snappy::MaxCompressedLength(n), n);
}

size_t EncodeChunk(const uint8_t* in, size_t n, uint8_t* out, bool* stored) {
  uint8_t* body = out + kChunkHeaderLen + kChecksumLen;
  uint8_t type = kChunkUncompressed;
  size_t body_len = n;
  if (n >= kMinCompressLen) {
    // A Snappy block (length preamble included) is a valid S2 block.
    size_t clen = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(in), n, reinterpret_cast<char*>(body), &clen);
    if (clen < n) {
      type = kChunkCompressed;
      body_len = clen;
    }
  }
  const bool in_place = stored != nullptr && type == kChunkUncompressed;
  if (stored != nullptr) *stored = in_place;
  if (type == kChunkUncompressed && !in_place) std::memcpy(body, in, n);
  size_t chunk_len = kChecksumLen + body_len;
  out[0] = type;
  out[1] = static_cast<uint8_t>(chunk_len);
  out[2] = static_cast<uint8_t>(chunk_len >> 8);
  out[3] = static_cast<uint8_t>(chunk_len >> 16);
  Store32(out + kChunkHeaderLen, MaskedCrc32c(in, n));
  return in_place ? kChunkHeaderLen + kChecksumLen : kChunkHeaderLen + chunk_len;
}

size_t DecodedLenHeader(const uint8_t* src, size_t n, uint64_t* len) { return GetUvarint(src, n, len); }

namespace {

inline void Copy8(uint8_t* d, const uint8_t* s) {
  uint64_t v;
  std::memcpy(&v, s, 8);
  std::memcpy(d, &v, 8);
}
inline void Copy16(uint8_t* d, const uint8_t* s) {
  uint8_t v[16];
  std::memcpy(v, s, 16);
  std::memcpy(d, v, 16);
}

}  // namespace

// Tag layout (low two bits): 00 literal, 01 copy with an 11-bit offset, 10
// copy with a 16-bit offset, 11 copy with a 32-bit offset. S2 adds repeat
// copies: a 01 copy whose offset is 0 reuses the previous copy's offset, and
// its 3-bit length field then selects longer length codes (5: one extra
// byte, 6: two, 7: three).
bool DecodeBlockBody(const uint8_t* s, size_t n, uint8_t* const dst, size_t dst_len, size_t dst_cap) {
  const uint8_t* const se = s + n;
  uint8_t* d = dst;
  uint8_t* const de = dst + dst_len;
  uint8_t* const dce = dst + dst_cap;
  size_t offset = 0;
  while (s < se) {
    const uint32_t tag = *s;
    size_t len;
    if ((tag & 3) == 0) {
      len = tag >> 2;
      if (len < 60) {
        s++;
      } else {
        size_t extra = len - 59;
        if (static_cast<size_t>(se - s) < 1 + extra) return false;
        uint32_t v = 0;
        std::memcpy(&v, s + 1, extra);
        len = v;
        s += 1 + extra;
      }
      len += 1;
      if (static_cast<size_t>(se - s) < len || static_cast<size_t>(de - d) < len) return false;
      if (len <= 16 && se - s >= 16 && dce - d >= 16) {
        Copy16(d, s);
      } else if (len <= 64 && se - s >= 64 && dce - d >= 64) {
        Copy16(d, s);
        Copy16(d + 16, s + 16);
        Copy16(d + 32, s + 32);
        Copy16(d + 48, s + 48);
      } else {
        std::memcpy(d, s, len);
      }
      d += len;
      s += len;
      continue;
    }
    if ((tag & 3) == 1) {
      if (se - s < 2) return false;
      len = ((tag >> 2) & 7) + 4;
      const size_t off = ((tag & 0xe0) << 3) | s[1];
      s += 2;
      if (off != 0) {
        offset = off;
      } else if (len >= 9) {
        switch (len) {
          case 9:
            if (se - s < 1) return false;
            len = size_t{s[0]} + 8;
            s += 1;
            break;
          case 10:
            if (se - s < 2) return false;
            len = (size_t{s[0]} | (size_t{s[1]} << 8)) + (1 << 8) + 4;
            s += 2;
            break;
          default:
            if (se - s < 3) return false;
            len = Load24(s) + (size_t{1} << 16) + 4;
            s += 3;
            break;
        }
      }
    } else if ((tag & 3) == 2) {
      if (se - s < 3) return false;
      len = (tag >> 2) + 1;
      offset = size_t{s[1]} | (size_t{s[2]} << 8);
      s += 3;
    } else {
      if (se - s < 5) return false;
      len = (tag >> 2) + 1;
      offset = Load32(s + 1);
      s += 5;
    }
    // offset 0 wraps around and fails the same test as one before the start.
    if (offset - 1 >= static_cast<size_t>(d - dst) || len > static_cast<size_t>(de - d)) return false;
    const uint8_t* from = d - offset;
    const size_t room = static_cast<size_t>(dce - d);
    // With the source at least 16 bytes back, or wholly behind the target,
    // 16-byte pieces copy right: whatever they read past the source's end
    // lands past the target's end, where the next element writes anyway.
    // Copying 64 bytes whatever the length avoids a branch that the data
    // makes unpredictable.
    if (room >= 64 && len <= 64 && (offset >= 16 || offset >= len)) {
      Copy16(d, from);
      Copy16(d + 16, from + 16);
      Copy16(d + 32, from + 32);
      Copy16(d + 48, from + 48);
      d += len;
      continue;
    }
    if (room >= len + 16) {
      // Room to overrun the end: copy in whole words, widening the distance
      // first when the source overlaps the next word.
      uint8_t* const end = d + len;
      if (offset >= 16) {
        while (d < end) {
          Copy16(d, from);
          d += 16;
          from += 16;
        }
      } else {
        while (d - from < 8) {
          Copy8(d, from);
          d += d - from;
        }
        while (d < end) {
          Copy8(d, from);
          d += 8;
          from += 8;
        }
      }
      d = end;
    } else {
      for (size_t i = 0; i < len; i++) d[i] = from[i];
      d += len;
    }
  }
  return d == de;
}

Status DecodeBlock(const uint8_t* src, size_t n, std::vector<uint8_t>* out, size_t max_len) {
  uint64_t len = 0;
  size_t pre = DecodedLenHeader(src, n, &len);
  if (pre == 0) return CorruptError();
  if (len > max_len) return TooLargeError();
  out->resize(len + 16);
  if (!DecodeBlockBody(src + pre, n - pre, out->data(), len, out->size())) {
    out->clear();
    return CorruptError();
  }
  out->resize(len);
  return {};
}

}  // namespace s2::detail
