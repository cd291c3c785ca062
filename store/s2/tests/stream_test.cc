/*
 * Tests the Writer and Reader end to end: what is compressed must read back byte for byte, and the
 * chunks in between must have the expected layout. The parameterized test runs one set of checks
 * over many inputs, block sizes, worker counts and write sizes. The other tests take up single
 * properties, such as flushing, index contents, a failing sink, early destruction and several
 * writers at once. Streams are kept in memory and handed from sink to source, except in the last
 * test, which uses a file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "s2/detail/format.h"
#include "s2/detail/index.h"
#include "s2/s2.h"
#include "test_util.h"

namespace s2 {
namespace {

using testing::Chunks;
using testing::Compress;
using testing::PcapLike;
using testing::ReadAll;

struct RoundTrip {
  const char* name;
  std::vector<uint8_t> data;
  WriterOptions options;
  size_t write_piece;  // 0: one write
};

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, ReadsBackExactly) {
  const RoundTrip& c = GetParam();
  auto stream = Compress(c.data, c.options, c.write_piece);
  ASSERT_GE(stream.size(), 10u);
  EXPECT_EQ(0, std::memcmp(stream.data(), detail::kStreamIdentifier, 10));

  // The framing: data chunks in order, none larger than a block, then the index.
  auto chunks = Chunks(stream);
  uint64_t total = 0;
  // The first chunk is the identifier and the last the index, so only what lies between is data;
  // an empty input has nothing there and the total stays 0.
  for (size_t i = 1; i + 1 < chunks.size(); i++) {
    ASSERT_TRUE(chunks[i].type == 0x00 || chunks[i].type == 0x01) << i;
    EXPECT_LE(chunks[i].ulen, c.options.block_size);
    total += chunks[i].ulen;
  }
  EXPECT_EQ(total, c.data.size());
  EXPECT_EQ(chunks.back().type, detail::kChunkIndex);

  for (bool with_index : {false, true}) {
    // 1 MiB asks for more than a block at once, while 4099 falls across block boundaries: with 64
    // KiB blocks the sixteenth full read would start at 61485 and end at 65584.
    for (size_t piece : {size_t{1} << 20, size_t{4099}}) {
      MemorySource src(stream);
      Reader r(&src);
      if (with_index) {
        ASSERT_TRUE(r.LoadIndex().ok());
        EXPECT_EQ(r.total_uncompressed(), static_cast<int64_t>(c.data.size()));
      }
      std::vector<uint8_t> back;
      ASSERT_TRUE(ReadAll(r, &back, piece).ok());
      EXPECT_TRUE(back == c.data) << c.name << " piece " << piece;
    }
  }
}

// Parts join without padding, so in the mixed case with 4096-byte blocks one block holds 1696
// capture bytes and 2400 of noise.
std::vector<uint8_t> Concat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RoundTripTest,
    ::testing::Values(
        RoundTrip{"empty", {}, {}, 0}, RoundTrip{"one byte", {42}, {}, 0},
        RoundTrip{"capture, 64k blocks", PcapLike(1 << 20), {}, 0},
        RoundTrip{"capture, 512k blocks", PcapLike(3 << 20), {.block_size = kDirectBlockSize}, 0},
        RoundTrip{"capture, small writes", PcapLike(300000), {}, 1000},
        RoundTrip{"capture, odd writes, one worker", PcapLike(500000), {.concurrency = 1}, 65537},
        RoundTrip{"capture, two workers", PcapLike(2 << 20), {.concurrency = 2}, 0},
        // Many more blocks than slots: workers run block after block of
        // this writer while the caller refills.
        RoundTrip{"capture, eight workers, small blocks", PcapLike(3 << 20),
                  {.block_size = kMinBlockSize, .concurrency = 8}, 40000},
        RoundTrip{"noise is stored", testing::Noise(300000), {}, 0},
        RoundTrip{"zeros", std::vector<uint8_t>(1 << 20, 0), {}, 0},
        RoundTrip{"mixed", Concat({PcapLike(100000), testing::Noise(100000), std::vector<uint8_t>(100000, 1)}),
                  {.block_size = 4096}, 0},
        RoundTrip{"exact block multiple", PcapLike(4 * kBlockSize), {}, kBlockSize}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n) {
        // GoogleTest accepts only letters, digits and underscores here, and names must stay unique
        // after the replacement: "one byte" becomes one_byte.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(Writer, FlushMakesEverythingReadableAndLeavesAPartialBlock) {
  MemorySink sink;
  Writer w(&sink, {});
  auto data = PcapLike(100000);
  ASSERT_TRUE(w.Write(data.data(), 70000).ok());
  ASSERT_TRUE(w.Flush().ok());
  size_t after_first = sink.data().size();
  {
    // A reader of the unfinished stream sees all of it, without an index.
    MemorySource src(sink.data());
    Reader r(&src);
    EXPECT_EQ(r.LoadIndex().code(), Code::kNoIndex);
    std::vector<uint8_t> back;
    ASSERT_TRUE(ReadAll(r, &back).ok());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
    EXPECT_EQ(back.size(), 70000u);
  }
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(sink.data().size(), after_first) << "an empty flush writes nothing";
  ASSERT_TRUE(w.Write(data.data() + 70000, 30000).ok());
  ASSERT_TRUE(w.Close().ok());

  auto chunks = Chunks(sink.data());
  ASSERT_EQ(chunks.size(), 5u);  // identifier, 64k, 4464 flushed, 30000, index
  EXPECT_EQ(chunks[1].ulen, 65536u);
  EXPECT_EQ(chunks[2].ulen, 70000u - 65536u);
  EXPECT_EQ(chunks[3].ulen, 30000u);

  // The partial block makes the index list its uncompressed offsets.
  MemorySource src(sink.data());
  Reader r(&src);
  ASSERT_TRUE(r.LoadIndex().ok());
  // 70000 is where the third data chunk begins. Counting in 64 KiB blocks would look for it 4464
  // bytes into the second, which is exactly where that one ends.
  ASSERT_TRUE(r.Seek(70000, Whence::kStart).ok());
  uint8_t b[10];
  ASSERT_TRUE(r.Read(b, 10).ok());
  EXPECT_EQ(0, std::memcmp(b, data.data() + 70000, 10));
}

TEST(Writer, IndexIsThinnedLikeTheReferenceWriter) {
  // The same block layout as the golden thinned stream.
  MemorySink sink;
  Writer w(&sink, {.block_size = 4096, .concurrency = 1});
  std::vector<uint8_t> block(4096);
  for (uint32_t i = 0; i < 1500; i++) {
    for (size_t k = 0; k < 4096; k += 16) {
      std::memcpy(&block[k], &i, 4);
      std::memcpy(&block[k + 4], "thin-fixture", 12);
    }
    ASSERT_TRUE(w.Write(block.data(), block.size()).ok());
  }
  ASSERT_TRUE(w.Close().ok());
  auto chunks = Chunks(sink.data());
  const auto& idx = chunks.back();
  detail::Index ours, theirs;
  // The offset points at the chunk header while len leaves out the header's 4 bytes, hence the +
  // 4.
  ASSERT_TRUE(ours.Load(&sink.data()[idx.offset], idx.len + 4).ok());
  auto golden = testing::ReadFile(testing::Golden("thinned.s2"));
  auto gchunks = Chunks(golden);
  ASSERT_TRUE(theirs.Load(&golden[gchunks.back().offset], gchunks.back().len + 4).ok());
  ASSERT_EQ(ours.entries.size(), theirs.entries.size());
  EXPECT_EQ(ours.est_block_uncomp, theirs.est_block_uncomp);
  for (size_t i = 0; i < ours.entries.size(); i++) {
    // Compressed offsets are not compared, since they depend on how each encoder packs a block.
    EXPECT_EQ(ours.entries[i].uncompressed, theirs.entries[i].uncompressed) << i;
  }
}

// A sink that fails once it has taken `limit` bytes.
class FailingSink : public Sink {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  Status Write(const uint8_t*, size_t n) override {
    // A refused write leaves taken_ alone, so a smaller one could still fit later. The lasting
    // failure checked below therefore has to come from the Writer's stored error, not from the
    // sink.
    if (taken_ + n > limit_) return {Code::kIo, "write: no space left on device", 28};
    taken_ += n;
    return {};
  }

 private:
  size_t limit_;
  size_t taken_ = 0;
};

TEST(Writer, SinkFailureIsReportedAndSticks) {
  auto data = PcapLike(2 << 20);
  // 0 and 5 both refuse the 10-byte identifier; 100000 lets it and some data through, so the
  // failure comes later.
  for (size_t limit : {size_t{0}, size_t{5}, size_t{100000}}) {
    FailingSink sink(limit);
    Writer w(&sink, {});
    Status st;
    for (size_t off = 0; off < data.size() && st.ok(); off += 100000) {
      st = w.Write(data.data() + off, std::min<size_t>(100000, data.size() - off));
    }
    // Write can return before its blocks reach the sink, so the flush makes sure the failure has
    // shown.
    if (st.ok()) st = w.Flush();
    EXPECT_EQ(st.code(), Code::kIo) << limit;
    EXPECT_EQ(st.sys_errno(), 28);
    EXPECT_EQ(w.Write(data.data(), 10).code(), Code::kIo);
    EXPECT_EQ(w.Close().code(), Code::kIo);
    // The first Close reports the stored error but still marks the writer closed, so the second
    // gets kClosed.
    EXPECT_EQ(w.Close().code(), Code::kClosed);
  }
}

TEST(Writer, DestroyedWithBlocksInFlight) {
  MemorySink sink;
  auto data = PcapLike(4 << 20);
  {
    // No Flush or Close follows: the destructor keeps ready blocks from starting and waits for the
    // running ones, which use the writer's own buffers.
    Writer w(&sink, {});
    ASSERT_TRUE(w.Write(data.data(), data.size()).ok());
  }  // must wait for its workers, not crash
  SUCCEED();
}

TEST(Writer, UseAfterCloseFails) {
  MemorySink sink;
  Writer w(&sink, {});
  ASSERT_TRUE(w.Close().ok());
  EXPECT_EQ(w.Write("x", 1).code(), Code::kClosed);
  EXPECT_EQ(w.Flush().code(), Code::kClosed);
  // An empty stream is the identifier and an empty index.
  MemorySource src(sink.data());
  Reader r(&src);
  ASSERT_TRUE(r.LoadIndex().ok());
  EXPECT_EQ(r.total_uncompressed(), 0);
  uint8_t b;
  EXPECT_EQ(r.Read(&b, 1).status().code(), Code::kEndOfStream);
}

TEST(Writer, ManyWritersShareThePool) {
  constexpr int kWriters = 6;
  // outputs has its full size up front, so each thread assigns only its own element without a
  // lock; inputs is complete before the first thread starts.
  std::vector<std::vector<uint8_t>> inputs, outputs(kWriters);
  for (int i = 0; i < kWriters; i++) inputs.push_back(PcapLike(1 << 20, static_cast<uint64_t>(i + 1)));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; i++) {
    threads.emplace_back([&, i] { outputs[i] = Compress(inputs[i], {}, 10000); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kWriters; i++) {
    MemorySource src(outputs[i]);
    Reader r(&src);
    std::vector<uint8_t> back;
    ASSERT_TRUE(ReadAll(r, &back).ok());
    EXPECT_TRUE(back == inputs[i]) << i;
  }
}

TEST(FdSinkSource, FileRoundTrip) {
  char path[] = "/tmp/s2-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the file alive, and no file is left behind if an assertion ends the
  // test early.
  unlink(path);
  auto data = PcapLike(777777);
  {
    FdSink sink(fd);
    Writer w(&sink, {});
    ASSERT_TRUE(w.Write(data.data(), data.size()).ok());
    ASSERT_TRUE(w.Close().ok());
  }
  // Nothing rewinds the descriptor after writing, so the test relies on FdSource reading from the
  // start of the file by itself.
  FdSource src(fd, /*owns_fd=*/true);
  Reader r(&src);
  ASSERT_TRUE(r.LoadIndex().ok());
  std::vector<uint8_t> back;
  ASSERT_TRUE(ReadAll(r, &back).ok());
  EXPECT_TRUE(back == data);
}

}  // namespace
}  // namespace s2
