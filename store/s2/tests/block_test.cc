/*
 * Checks the block decoder on blocks assembled by hand and the chunk encoder on chosen inputs. A
 * builder appends encoded elements to a body and, in step, the bytes they should decode to, so one
 * chain of calls yields both the input and the expected output. Sound blocks must decode to that
 * output, while malformed or oversized ones must fail with a given code. Output of libsnappy and
 * of EncodeChunk goes through the same decoder, so it is not judged by the builder's idea of the
 * format alone.
 */
#include "s2/detail/block.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <string>
#include <vector>

#include "s2/detail/crc32c.h"
#include "s2/detail/format.h"
#include "test_util.h"

namespace s2::detail {
namespace {

// Builds blocks element by element, tracking what they decode to.
class BlockBuilder {
 public:
  // The format stores the length minus one, so `s` must not be empty: size 0 would wrap to a huge
  // `n`. The longest form written here has two length bytes, which limits `s` to 65536 bytes. For
  // 336 bytes, n is 335 (0x14f), giving the tag 61 << 2 and then 0x4f, 0x01.
  BlockBuilder& Literal(const std::string& s) {
    size_t n = s.size() - 1;
    if (n < 60) {
      body_.push_back(static_cast<uint8_t>(n << 2));
    } else if (n < 256) {
      body_.push_back(60 << 2);
      body_.push_back(static_cast<uint8_t>(n));
    } else {
      body_.push_back(61 << 2);
      body_.push_back(static_cast<uint8_t>(n));
      body_.push_back(static_cast<uint8_t>(n >> 8));
    }
    body_.insert(body_.end(), s.begin(), s.end());
    out_ += s;
    return *this;
  }
  // Offset bits 8 to 10 go into the tag's top three bits and the low eight into the next byte. The
  // offset must not be 0, because this tag with a zero offset is how Repeat is written.
  BlockBuilder& Copy1(size_t offset, size_t len) {  // len 4..11, offset < 2048
    body_.push_back(static_cast<uint8_t>(((offset >> 8) << 5) | ((len - 4) << 2) | 1));
    body_.push_back(static_cast<uint8_t>(offset));
    return Expand(offset, len);
  }
  // The offset takes two bytes, low byte first, so it must stay below 65536. Copy2(36, 64) gives
  // 0xfe, 0x24, 0x00.
  BlockBuilder& Copy2(size_t offset, size_t len) {  // len 1..64
    body_.push_back(static_cast<uint8_t>(((len - 1) << 2) | 2));
    body_.push_back(static_cast<uint8_t>(offset));
    body_.push_back(static_cast<uint8_t>(offset >> 8));
    return Expand(offset, len);
  }
  // Same length field as Copy2, so len is 1..64 here too, but with a four-byte offset.
  BlockBuilder& Copy4(size_t offset, size_t len) {
    body_.push_back(static_cast<uint8_t>(((len - 1) << 2) | 3));
    for (int i = 0; i < 4; i++) body_.push_back(static_cast<uint8_t>(offset >> (8 * i)));
    return Expand(offset, len);
  }
  // A repeat copy with the given length code (0..4 direct, 5..7 extended).
  BlockBuilder& Repeat(size_t len) {
    // `len` is the copy's length in bytes, at least 4; the code is derived from it. Lengths 4..8
    // become codes 0..4, with the zero offset byte marking a repeat.
    if (len <= 8) {
      body_.push_back(static_cast<uint8_t>(((len - 4) << 2) | 1));
      body_.push_back(0);
    } else if (len < 264) {
      // Code 5 adds one byte: 9 is stored as 1 and 263 as 255.
      body_.insert(body_.end(), {5 << 2 | 1, 0, static_cast<uint8_t>(len - 8)});
    } else if (len < 65796) {
      // Code 6 adds two bytes: 264 is stored as 4 and 65795 as 65535, the largest that fits.
      size_t v = len - 260;
      body_.insert(body_.end(), {6 << 2 | 1, 0, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
    } else {
      // Code 7 adds three bytes: 65796 is stored as 256, and 300000 as 234460, or 0xdc, 0x93,
      // 0x03.
      size_t v = len - 65540;
      body_.insert(body_.end(),
                   {7 << 2 | 1, 0, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)});
    }
    return Expand(last_, len);
  }
  // Leaves out_ untouched, so a block with raw bytes needs its size passed to Block(declared).
  BlockBuilder& Raw(std::vector<uint8_t> bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  // Ten bytes hold the longest varint of a 64-bit value; the resize then trims the buffer to the
  // bytes used. `declared` may differ from the real size, which is how the bad cases lie about it.
  std::vector<uint8_t> Block(size_t declared) const {
    std::vector<uint8_t> b(10);
    b.resize(PutUvarint(b.data(), declared));
    b.insert(b.end(), body_.begin(), body_.end());
    return b;
  }
  std::vector<uint8_t> Block() const { return Block(out_.size()); }
  const std::string& Output() const { return out_; }

 private:
  // Copies byte by byte because source and target may overlap: "ab" with offset 2 and length 11
  // grows to 13 alternating bytes. An offset of 0 or one before the start adds nothing, so invalid
  // copies can still be built.
  BlockBuilder& Expand(size_t offset, size_t len) {
    last_ = offset;
    for (size_t i = 0; i < len && offset <= out_.size() && offset > 0; i++) out_.push_back(out_[out_.size() - offset]);
    return *this;
  }
  std::vector<uint8_t> body_;
  std::string out_;
  // Offset of the latest copy, which Repeat reuses. Literals leave it alone, and 0 means no copy
  // has come yet.
  size_t last_ = 0;
};

std::string Decoded(const std::vector<uint8_t>& block, Status* st) {
  std::vector<uint8_t> out;
  *st = DecodeBlock(block.data(), block.size(), &out);
  return {out.begin(), out.end()};
}

struct GoodCase {
  const char* name;
  BlockBuilder block;
};

TEST(DecodeBlock, AcceptsEveryElementKind) {
  const std::string abc = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The repeat lengths 4, 8, 9, 263, 264, 65795 and 65796 sit on the edges of the length codes,
  // where a wrong base or comparison would show.
  GoodCase cases[] = {
      {"literal only", BlockBuilder().Literal("hello")},
      {"long literal", BlockBuilder().Literal(std::string(300, 'q') + abc)},
      {"copy1", BlockBuilder().Literal(abc).Copy1(20, 11)},
      {"copy1 overlapping", BlockBuilder().Literal("ab").Copy1(2, 11)},
      {"copy2", BlockBuilder().Literal(abc).Copy2(36, 64)},
      {"copy2 short", BlockBuilder().Literal(abc).Copy2(3, 1)},
      {"copy4", BlockBuilder().Literal(abc).Copy4(30, 33)},
      {"run of one byte", BlockBuilder().Literal("z").Copy2(1, 64).Copy2(1, 64)},
      {"repeat, direct length", BlockBuilder().Literal(abc).Copy2(10, 5).Repeat(4).Repeat(8)},
      {"repeat, one-byte length", BlockBuilder().Literal(abc).Copy1(7, 4).Repeat(9).Repeat(263)},
      {"repeat, two-byte length", BlockBuilder().Literal(abc).Copy1(3, 4).Repeat(264).Repeat(65795)},
      {"repeat, three-byte length", BlockBuilder().Literal(abc).Copy2(36, 4).Repeat(65796).Repeat(300000)},
      {"repeat after literal keeps offset", BlockBuilder().Literal(abc).Copy1(5, 6).Literal("--").Repeat(12)},
      {"repeat follows the latest offset", BlockBuilder().Literal(abc).Copy1(5, 6).Copy2(17, 9).Repeat(40)},
      {"empty", BlockBuilder()},
  };
  for (const auto& c : cases) {
    Status st;
    std::string got = Decoded(c.block.Block(), &st);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
    EXPECT_EQ(got, c.block.Output()) << c.name;
  }
}

struct BadCase {
  const char* name;
  std::vector<uint8_t> block;
};

TEST(DecodeBlock, RejectsMalformedBlocks) {
  const std::string abc = "abcdefghij";
  // Where the element itself is at fault, the declared size is what a sound block would have, such
  // as 10 literal bytes plus 4 copied for 14. The size is then not a second reason to fail.
  BadCase cases[] = {
      {"repeat before any copy", BlockBuilder().Literal(abc).Repeat(5).Block(15)},
      {"offset before the start", BlockBuilder().Literal(abc).Copy2(11, 4).Block(14)},
      {"zero offset in copy2", BlockBuilder().Literal(abc).Copy2(0, 4).Block(14)},
      {"copy longer than declared", BlockBuilder().Literal(abc).Copy2(5, 20).Block(20)},
      {"literal longer than declared", BlockBuilder().Literal(abc).Block(9)},
      {"declared longer than content", BlockBuilder().Literal(abc).Block(11)},
      {"literal past the input", BlockBuilder().Raw({9 << 2, 'a', 'b'}).Block(10)},
      {"truncated literal length", BlockBuilder().Raw({61 << 2, 0x01}).Block(300)},
      {"huge literal length", BlockBuilder().Raw({63 << 2, 0xff, 0xff, 0xff, 0xff}).Block(5)},
      {"truncated copy1", BlockBuilder().Literal(abc).Raw({0x05}).Block(15)},
      {"truncated copy2", BlockBuilder().Literal(abc).Raw({0x0a, 0x01}).Block(15)},
      {"truncated copy4", BlockBuilder().Literal(abc).Raw({0x0b, 0x01, 0, 0}).Block(15)},
      {"truncated repeat length", BlockBuilder().Literal(abc).Copy1(2, 4).Raw({7 << 2 | 1, 0, 0xff}).Block(100)},
      {"bad preamble", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"empty input", {}},
  };
  for (const auto& c : cases) {
    Status st;
    Decoded(c.block, &st);
    EXPECT_EQ(st.code(), Code::kCorrupt) << c.name;
  }
}

TEST(DecodeBlock, RefusesBlocksAboveTheLimit) {
  std::vector<uint8_t> block(10);
  // Only the length preamble is present, so the limit has to be checked before the missing body is
  // noticed, or the code would be kCorrupt.
  block.resize(PutUvarint(block.data(), (4 << 20) + 1));
  std::vector<uint8_t> out;
  EXPECT_EQ(DecodeBlock(block.data(), block.size(), &out).code(), Code::kTooLarge);
}

TEST(DecodeBlock, ReadsWhatLibsnappyWrites) {
  for (auto data : {testing::PcapLike(200000), testing::Noise(5000), std::vector<uint8_t>(100000, 0)}) {
    std::string c;
    snappy::Compress(reinterpret_cast<const char*>(data.data()), data.size(), &c);
    std::vector<uint8_t> out;
    ASSERT_TRUE(DecodeBlock(reinterpret_cast<const uint8_t*>(c.data()), c.size(), &out).ok());
    EXPECT_EQ(out, data);
  }
}

TEST(EncodeChunk, StoresShortAndIncompressibleBlocks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint8_t type;
  };
  // The first two cases fix the threshold: 31 zeros are stored although they would compress, and
  // 32 are compressed.
  Case cases[] = {
      {"31 bytes of zeros", std::vector<uint8_t>(31, 0), kChunkUncompressed},
      {"32 bytes of zeros", std::vector<uint8_t>(32, 0), kChunkCompressed},
      {"noise", testing::Noise(65536), kChunkUncompressed},
      {"capture", testing::PcapLike(65536), kChunkCompressed},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(MaxChunkLen(c.data.size()));
    size_t n = EncodeChunk(c.data.data(), c.data.size(), out.data());
    ASSERT_EQ(out[0], c.type) << c.name;
    // The 24-bit length counts the checksum and payload but not the four header bytes, hence the
    // 4.
    ASSERT_EQ(Load24(&out[1]) + 4, n) << c.name;
    // The checksum covers the uncompressed bytes for both chunk types. The payload follows it at
    // offset 8.
    EXPECT_EQ(Load32(&out[4]), MaskedCrc32c(c.data.data(), c.data.size())) << c.name;
    if (c.type == kChunkUncompressed) {
      EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), out.begin() + 8)) << c.name;
    } else {
      std::vector<uint8_t> back;
      ASSERT_TRUE(DecodeBlock(&out[8], n - 8, &back).ok()) << c.name;
      EXPECT_EQ(back, c.data) << c.name;
    }
  }
}

}  // namespace
}  // namespace s2::detail
