// Streams and blocks written by the reference Go encoder (see golden/).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "s2/detail/block.h"
#include "s2/detail/format.h"
#include "s2/detail/index.h"
#include "s2/s2.h"
#include "test_util.h"

namespace s2 {
namespace {

using testing::Chunks;
using testing::Golden;
using testing::ReadAll;
using testing::ReadFile;

// Rebuilds the input of thinned.s2 instead of storing it: 1500 pieces of 4096 bytes, each
// repeating a 16-byte pattern of counter and text 256 times. The bytes must stay exactly as they
// are, or the stored stream no longer matches. The counter makes each piece different, so landing
// in the wrong one after a seek is noticed.
std::vector<uint8_t> ThinnedInput() {
  std::vector<uint8_t> out;
  out.reserve(1500 * 4096);
  uint8_t pat[16];
  std::memcpy(pat + 4, "thin-fixture", 12);
  for (uint32_t i = 0; i < 1500; i++) {
    std::memcpy(pat, &i, 4);
    for (int k = 0; k < 4096 / 16; k++) out.insert(out.end(), pat, pat + 16);
  }
  return out;
}

struct Fixture {
  const char* stream;
  const char* raw;  // nullptr: the thinned input
  // When false, LoadIndex must fail with kNoIndex, and the tests that need an index skip the
  // fixture.
  bool indexed;
  size_t index_entries;  // 0: do not check
};

// The thinned input has 1500 pieces of 4096 bytes but its index has 750 entries, one for every
// 8192 bytes on average, so a reader must also find blocks that have no entry of their own.
const Fixture kFixtures[] = {
    {"repeat.s2", "repeat.raw", true, 0},
    {"noindex.s2", "repeat.raw", false, 0},
    {"flush.s2", "flush.raw", true, 0},
    {"thinned.s2", nullptr, true, 750},
};

std::vector<uint8_t> Expected(const Fixture& f) { return f.raw ? ReadFile(Golden(f.raw)) : ThinnedInput(); }

TEST(Golden, StreamsDecodeExactly) {
  for (const auto& f : kFixtures) {
    auto stream = ReadFile(Golden(f.stream));
    ASSERT_FALSE(stream.empty()) << f.stream;
    auto want = Expected(f);
    // One read size above the 64 KiB block and one far below it, so that blocks are returned both
    // whole and in pieces.
    for (size_t piece : {size_t{1} << 20, size_t{1000}}) {
      MemorySource src(stream);
      Reader r(&src);
      Status st = r.LoadIndex();
      EXPECT_EQ(st.ok(), f.indexed) << f.stream << ": " << st.message();
      if (!f.indexed) {
        EXPECT_EQ(st.code(), Code::kNoIndex);
      }
      // Reading begins right after LoadIndex, so this also checks that looking at the end of the
      // source does not move the stream position.
      std::vector<uint8_t> got;
      ASSERT_TRUE(ReadAll(r, &got, piece).ok()) << f.stream;
      EXPECT_TRUE(got == want) << f.stream;
    }
  }
}

// Every entry must name a chunk start and the uncompressed offset of that
// chunk, which checks the delta and prediction decoding of both offset lists.
TEST(Golden, IndexEntriesPointAtChunkStarts) {
  for (const auto& f : kFixtures) {
    if (!f.indexed) continue;
    auto stream = ReadFile(Golden(f.stream));
    auto chunks = Chunks(stream);
    ASSERT_EQ(chunks.back().type, detail::kChunkIndex) << f.stream;
    detail::Index idx;
    // `len` leaves out the four header bytes, while Load takes the whole chunk.
    ASSERT_TRUE(idx.Load(&stream[chunks.back().offset], chunks.back().len + 4).ok()) << f.stream;
    EXPECT_EQ(idx.total_uncompressed, static_cast<int64_t>(Expected(f).size()));
    // The compressed total counts the bytes before the index, which is the offset where the index
    // chunk starts.
    EXPECT_EQ(idx.total_compressed, static_cast<int64_t>(chunks.back().offset));
    if (f.index_entries) {
      EXPECT_EQ(idx.entries.size(), f.index_entries) << f.stream;
    }
    for (const auto& e : idx.entries) {
      bool found = false;
      for (const auto& c : chunks) {
        // Only compressed (0x00) and stored (0x01) chunks carry data, so an entry that names
        // another chunk type counts as not found.
        if (c.offset == static_cast<size_t>(e.compressed) && (c.type == 0x00 || c.type == 0x01)) {
          EXPECT_EQ(c.uoffset, static_cast<uint64_t>(e.uncompressed)) << f.stream;
          found = true;
        }
      }
      EXPECT_TRUE(found) << f.stream << " entry at " << e.compressed;
    }
  }
}

TEST(Golden, FlushedStreamHasPartialBlocksAndFlaggedOffsets) {
  auto stream = ReadFile(Golden("flush.s2"));
  auto chunks = Chunks(stream);
  bool partial = false, tiny_stored = false, stored = false;
  // Skips the stream identifier at the front and the index at the back.
  for (size_t i = 1; i + 1 < chunks.size(); i++) {
    // The last data block may be short in a stream that was never flushed, so it does not count
    // here: i + 2 < size leaves it out.
    partial |= chunks[i].ulen < 65536 && i + 2 < chunks.size();
    tiny_stored |= chunks[i].type == 0x01 && chunks[i].ulen < 32;
    stored |= chunks[i].type == 0x01 && chunks[i].ulen > 1000;
  }
  EXPECT_TRUE(partial);
  EXPECT_TRUE(tiny_stored);
  EXPECT_TRUE(stored);
  detail::Index idx;
  ASSERT_TRUE(idx.Load(&stream[chunks.back().offset], chunks.back().len + 4).ok());
  bool irregular = false;
  // One entry that is not est_block_uncomp after its predecessor is enough: the offsets can then
  // no longer be worked out from the block size alone.
  for (size_t i = 1; i < idx.entries.size(); i++) {
    irregular |= idx.entries[i].uncompressed != idx.entries[i - 1].uncompressed + idx.est_block_uncomp;
  }
  EXPECT_TRUE(irregular) << "the index should carry its uncompressed offsets";
}

TEST(Golden, RawBlocksUseRepeatCodesAndDecode) {
  auto want = ReadFile(Golden("repeat.raw"));
  // Counts are summed over the three blocks, because no single one has to contain every repeat
  // code.
  testing::TagStats all;
  for (const char* name : {"repeat-fast.block", "repeat-better.block", "repeat-best.block"}) {
    auto block = ReadFile(Golden(name));
    testing::TagStats st;
    ASSERT_TRUE(testing::CountTags(block.data(), block.size(), &st)) << name;
    for (int k = 0; k < 8; k++) all.repeats[k] += st.repeats[k];
    std::vector<uint8_t> got;
    ASSERT_TRUE(detail::DecodeBlock(block.data(), block.size(), &got).ok()) << name;
    EXPECT_TRUE(got == want) << name;
  }
  // The fixtures cover the short and the longest repeat length codes.
  size_t short_codes = 0;
  for (int k = 0; k < 5; k++) short_codes += all.repeats[k];
  EXPECT_GT(short_codes, 0u);
  EXPECT_GT(all.repeats[5] + all.repeats[6], 0u);
  EXPECT_GT(all.repeats[7], 0u);
}

TEST(Golden, StreamBlocksUseRepeatCodes) {
  auto stream = ReadFile(Golden("repeat.s2"));
  size_t repeats = 0;
  for (const auto& c : Chunks(stream)) {
    if (c.type != 0x00) continue;
    testing::TagStats st;
    // The payload starts after 4 header and 4 checksum bytes. `len` includes the checksum, so the
    // payload is len - 4 bytes long.
    ASSERT_TRUE(testing::CountTags(&stream[c.offset + 8], c.len - 4, &st));
    for (size_t k : st.repeats) repeats += k;
  }
  EXPECT_GT(repeats, 0u);
}

TEST(Golden, SeeksThroughTheReferenceIndex) {
  for (const auto& f : kFixtures) {
    if (!f.indexed) continue;
    auto stream = ReadFile(Golden(f.stream));
    auto want = Expected(f);
    MemorySource src(stream);
    Reader r(&src);
    ASSERT_TRUE(r.LoadIndex().ok());
    const int64_t n = static_cast<int64_t>(want.size());
    // The order mixes long backward and forward jumps, starting with the last byte, so each seek
    // has to work from wherever the previous read stopped.
    for (int64_t off : {n - 1, int64_t{0}, n / 2, int64_t{65536}, int64_t{4096 * 777}, int64_t{3}, n / 3, n - 100}) {
      // The fixed offsets, such as 4096 * 777 = 3182592, may lie past the end of a shorter
      // fixture.
      if (off < 0 || off >= n) continue;
      auto pos = r.Seek(off, Whence::kStart);
      ASSERT_TRUE(pos.ok()) << f.stream << " " << off << ": " << pos.status().message();
      uint8_t buf[64];
      auto got = r.Read(buf, sizeof buf);
      ASSERT_TRUE(got.ok()) << f.stream << " " << off;
      // A read may return fewer than 64 bytes: at n - 1 only one is left. The comparison covers
      // what was returned and stays inside `want`.
      size_t k = std::min<size_t>(*got, static_cast<size_t>(n - off));
      EXPECT_EQ(0, std::memcmp(buf, want.data() + off, k)) << f.stream << " " << off;
    }
  }
}

}  // namespace
}  // namespace s2
