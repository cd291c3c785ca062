// Damaged streams: each must end in a clear error, never a crash or a loop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "s2/detail/format.h"
#include "s2/detail/index.h"
#include "s2/s2.h"
#include "test_util.h"

namespace s2 {
namespace {

using testing::Chunks;
using testing::ReadAll;

// At the default block size this makes five full blocks and a last one of 123 bytes, so there are
// chunks to damage with others after them.
std::vector<uint8_t> Sample() {
  return testing::Compress(testing::PcapLike(5 * 65536 + 123), {});
}

// Overwrites a chunk's 24-bit little-endian length when `at` is the chunk's offset plus 1, just
// past the type byte.
void Put24(std::vector<uint8_t>& s, size_t at, uint32_t v) {
  s[at] = static_cast<uint8_t>(v);
  s[at + 1] = static_cast<uint8_t>(v >> 8);
  s[at + 2] = static_cast<uint8_t>(v >> 16);
}

struct Damage {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> apply;
  Code code;
};

TEST(Corrupt, ReadingFailsClearly) {
  const auto good = Sample();
  const auto chunks = Chunks(good);
  // chunks[0] is the stream identifier, so these are the first two data chunks. Their offsets
  // belong to the undamaged stream and hold for each case, since each one damages a fresh copy.
  const auto& c1 = chunks[1];
  const auto& c2 = chunks[2];
  // Each code depends on which check comes first. A length of 0xffffff is refused for its size
  // before the end of the file matters, while a length equal to the file's size passes that limit
  // and then runs out of bytes. Erasing 10 bytes removes exactly the identifier chunk, a 4-byte
  // header and 6 bytes of text.
  const Damage cases[] = {
      {"truncated inside a chunk header",
       [&](auto& s) { s.resize(c2.offset + 2); }, Code::kUnexpectedEof},
      {"truncated inside a chunk body",
       [&](auto& s) { s.resize(c2.offset + 4 + c2.len / 2); }, Code::kUnexpectedEof},
      {"truncated inside the stream identifier", [](auto& s) { s.resize(7); }, Code::kUnexpectedEof},
      {"bad CRC", [&](auto& s) { s[c2.offset + 4] ^= 1; }, Code::kCrcMismatch},
      {"flipped compressed byte", [&](auto& s) { s[c2.offset + 4 + c2.len / 2] ^= 0x40; }, Code::kCrcMismatch},
      {"chunk length beyond any block", [&](auto& s) { Put24(s, c1.offset + 1, 0xffffff); }, Code::kTooLarge},
      {"chunk length past the file",
       [&](auto& s) { Put24(s, c1.offset + 1, static_cast<uint32_t>(s.size())); }, Code::kUnexpectedEof},
      {"decoded length above 4 MiB",
       [&](auto& s) {
         // Replace the first block by one that claims 5 MiB.
         std::vector<uint8_t> chunk = {0x00, 0, 0, 0, 0, 0, 0, 0};
         uint8_t v[10];
         // 5 << 20 takes four varint bytes, so the chunk is 8 + 4 + 2 = 14 bytes long and its
         // length field becomes 10. The checksum stays zero, because the declared size must be
         // refused before any checksum is compared.
         size_t k = detail::PutUvarint(v, 5 << 20);
         chunk.insert(chunk.end(), v, v + k);
         chunk.insert(chunk.end(), {0x00, 'x'});
         Put24(chunk, 1, static_cast<uint32_t>(chunk.size() - 4));
         s.erase(s.begin() + static_cast<ptrdiff_t>(c1.offset), s.begin() + static_cast<ptrdiff_t>(c2.offset));
         s.insert(s.begin() + static_cast<ptrdiff_t>(c1.offset), chunk.begin(), chunk.end());
       },
       Code::kTooLarge},
      {"chunk shorter than its checksum", [&](auto& s) { Put24(s, c1.offset + 1, 3); }, Code::kCorrupt},
      {"reserved unskippable chunk", [&](auto& s) { s[c1.offset] = 0x02; }, Code::kUnsupported},
      {"no stream identifier", [](auto& s) { s.erase(s.begin(), s.begin() + 10); }, Code::kCorrupt},
      {"wrong stream identifier", [](auto& s) { s[4] = 'X'; }, Code::kCorrupt},
      {"identifier of the wrong size", [](auto& s) { s[1] = 5; }, Code::kCorrupt},
  };
  for (const auto& d : cases) {
    auto s = good;
    d.apply(s);
    MemorySource src(s);
    Reader r(&src);
    (void)r.LoadIndex();
    std::vector<uint8_t> got;
    Status st = ReadAll(r, &got, 1 << 20);
    // Damage inside compressed data shows as a bad block or a bad checksum.
    Code code = st.code() == Code::kCorrupt && d.code == Code::kCrcMismatch ? d.code : st.code();
    EXPECT_EQ(code, d.code) << d.what << ": " << st.message();
    // Once failed, it stays failed and says so again.
    uint8_t b;
    // Truncation is left out, so this test does not settle what another read returns after
    // kUnexpectedEof.
    if (st.code() != Code::kUnexpectedEof) {
      EXPECT_EQ(r.Read(&b, 1).status().code(), st.code()) << d.what;
    }
  }
}

// Every prefix of a stream reads its whole chunks and then ends cleanly or
// with "stream ended early"; what it returns is always a prefix of the input.
TEST(Corrupt, EveryTruncationIsHandled) {
  auto data = testing::PcapLike(20000);
  // 20000 bytes in blocks of 4096 make four full blocks and one of 3616. The 3000-byte reads below
  // do not line up with them, so reads also end in the middle of a block.
  auto full = testing::Compress(data, {.block_size = 4096});
  for (size_t n = 0; n < full.size(); n++) {
    std::vector<uint8_t> s(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
    MemorySource src(s);
    Reader r(&src);
    (void)r.LoadIndex();
    std::vector<uint8_t> got;
    Status st = ReadAll(r, &got, 3000);
    EXPECT_TRUE(st.ok() || st.code() == Code::kUnexpectedEof || st.code() == Code::kCorrupt) << n << st.message();
    // Must come before the comparison, which walks `data` for as many bytes as `got` holds.
    ASSERT_LE(got.size(), data.size());
    ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << n;
  }
}

TEST(Corrupt, RandomDamageNeverCrashes) {
  auto full = testing::Compress(testing::PcapLike(30000), {.block_size = 4096});
  // A fixed seed makes the sequence the same on each run, so a failing round can be repeated.
  uint64_t x = 12345;
  for (int round = 0; round < 3000; round++) {
    auto s = full;
    // One to four bit flips per round. Position and bit come from the higher bits of `x`, as the
    // low bits of such a generator have short periods.
    for (int k = 0; k < 1 + round % 4; k++) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      s[(x >> 33) % s.size()] ^= static_cast<uint8_t>(1u << ((x >> 20) % 8));
    }
    MemorySource src(s);
    Reader r(&src);
    (void)r.LoadIndex();
    // Start, middle and near the end of the 30000 bytes. The same reader goes on after a failed
    // seek or read, so its state after an error is exercised too.
    for (int64_t off : {int64_t{0}, int64_t{5000}, int64_t{29000}}) {
      (void)r.Seek(off, Whence::kStart);
      std::vector<uint8_t> got;
      (void)ReadAll(r, &got, 7000);
    }
  }
  // There is nothing to compare: the test passes by getting here without a crash or an endless
  // loop.
  SUCCEED();
}

// `index_at` is the offset of the index chunk in the undamaged stream, and `code` is what
// LoadIndex must return.
struct IndexDamage {
  const char* what;
  std::function<void(std::vector<uint8_t>&, size_t index_at)> apply;
  Code code;
};

// A damaged index is reported by LoadIndex; the stream stays readable from
// the start without it.
TEST(Corrupt, DamagedIndexFallsBackToSequentialReading) {
  const auto data = testing::PcapLike(5 * 65536 + 123);
  const auto good = testing::Compress(data, {});
  const size_t index_at = Chunks(good).back().offset;
  const IndexDamage cases[] = {
      {"no trailer", [](auto& s, size_t) { s.back() = 'x'; }, Code::kNoIndex},
      {"size field larger than the file",
       [](auto& s, size_t) {
         // The index ends with a four-byte size and a six-byte trailer, so the size field starts
         // 10 bytes before the end. memcpy writes it in host order, which matches the format on a
         // little-endian machine.
         uint32_t v = static_cast<uint32_t>(s.size() + 1);
         std::memcpy(&s[s.size() - 10], &v, 4);
       },
       Code::kCorrupt},
      {"size field above 16 MiB",
       [](auto& s, size_t) {
         // This size is also larger than the file, yet kTooLarge is expected, so the fixed limit
         // has to be tested before the file's size.
         uint32_t v = (1u << 24) + 4;
         std::memcpy(&s[s.size() - 10], &v, 4);
       },
       Code::kTooLarge},
      {"size field pointing inside the data",
       [](auto& s, size_t) {
         uint32_t v = 40;
         std::memcpy(&s[s.size() - 10], &v, 4);
       },
       Code::kCorrupt},
      {"bad header", [](auto& s, size_t at) { s[at + 5] = 'X'; }, Code::kUnsupported},
      {"chunk type", [](auto& s, size_t at) { s[at] = 0x98; }, Code::kCorrupt},
      {"entry points past the file",
       [&](auto& s, size_t at) {
         // Rebuild the index with its first entries beyond the data.
         s.resize(at);
         std::vector<uint8_t> idx;
         // The fake index agrees with itself: its second entry at `at` + 5000 lies below its
         // claimed total of `at` + 6000. Only a comparison with the real file shows that both are
         // out of reach. The first entry, 10, is the true offset of the first data chunk.
         detail::Index fake;
         fake.Reset(65536);
         (void)fake.Add(10, 0);
         (void)fake.Add(static_cast<int64_t>(at) + 5000, 65536);
         fake.AppendTo(&idx, static_cast<int64_t>(data.size()), static_cast<int64_t>(at) + 6000);
         s.insert(s.end(), idx.begin(), idx.end());
       },
       Code::kCorrupt},
      {"empty file", [](auto& s, size_t) { s.clear(); }, Code::kUnexpectedEof},
  };
  for (const auto& d : cases) {
    auto s = good;
    d.apply(s, index_at);
    MemorySource src(s);
    Reader r(&src);
    Status st = r.LoadIndex();
    EXPECT_EQ(st.code(), d.code) << d.what << ": " << st.message();
    EXPECT_FALSE(r.has_index()) << d.what;
    // The empty file has no data to read back, so only the LoadIndex result counts.
    if (s.empty()) continue;
    std::vector<uint8_t> got;
    // The damage keeps the last chunk's framing intact, and the changed type 0x98 is still in the
    // skippable range, so sequential reading passes over it and returns all the data.
    EXPECT_TRUE(ReadAll(r, &got).ok()) << d.what;
    EXPECT_TRUE(got == data) << d.what;
    // The reader now stands at the end, so going to 0 is a backward move, which needs an index.
    EXPECT_EQ(r.Seek(0, Whence::kStart).status().code(), Code::kUnsupported) << d.what;
  }
}

}  // namespace
}  // namespace s2
