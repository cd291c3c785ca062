/*
 * Checks that Reader::Seek lands on the right byte, with a loaded index and without one, by
 * reading after successful seeks and comparing with the original input. The suite compresses one
 * input once and the tests share that stream, each through its own reader, except the last, which
 * writes an unfinished stream. Tables of steps run in order on a single reader, so a relative step
 * starts where the previous read stopped. With an index a seek may go either way; without one,
 * only forward.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "s2/s2.h"
#include "test_util.h"

namespace s2 {
namespace {

// A stream of 20 full 64 KiB blocks, a partial block ended by a flush, then
// 20 more blocks and a short last one.
class SeekTest : public ::testing::Test {
 protected:
  static constexpr int64_t kB = 65536;
  static void SetUpTestSuite() {
    data_ = new std::vector<uint8_t>(testing::PcapLike(40 * kB + 12345));
    MemorySink sink;
    Writer w(&sink, {});
    // This write ends in a 1000-byte block at offset 20 * kB, so later blocks start at 20 * kB +
    // 1000 + k * kB rather than at multiples of kB; the last one holds 11345 bytes.
    ASSERT_TRUE(w.Write(data_->data(), 20 * kB + 1000).ok());
    ASSERT_TRUE(w.Flush().ok());
    ASSERT_TRUE(w.Write(data_->data() + 20 * kB + 1000, data_->size() - (20 * kB + 1000)).ok());
    ASSERT_TRUE(w.Close().ok());
    stream_ = new std::vector<uint8_t>(sink.data());
  }
  static void TearDownTestSuite() {
    delete data_;
    delete stream_;
  }
  int64_t size() const { return static_cast<int64_t>(data_->size()); }

  // Reads `n` bytes at the reader's position and compares with the input.
  void ExpectAt(Reader& r, int64_t at, size_t n, const std::string& what) {
    std::vector<uint8_t> buf(n);
    size_t got = 0;
    // Read may return less than asked, hence the loop. An error, the end of the stream included,
    // just ends it; the count check below tells whether that came too early.
    while (got < n) {
      auto k = r.Read(buf.data() + got, n - got);
      if (!k.ok()) break;
      got += *k;
    }
    // Near the end fewer bytes are due: 3000 asked at size() - 100 must give 100, and at size()
    // none.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size() - at));
    ASSERT_EQ(got, want) << what;
    EXPECT_EQ(0, std::memcmp(buf.data(), data_->data() + at, got)) << what;
  }

  static std::vector<uint8_t>* data_;
  static std::vector<uint8_t>* stream_;
};
std::vector<uint8_t>* SeekTest::data_;
std::vector<uint8_t>* SeekTest::stream_;

struct Step {
  const char* what;
  int64_t offset;
  Whence whence;
  int64_t expect;  // absolute position after the seek
};

TEST_F(SeekTest, WithIndexEveryOffsetClass) {
  const int64_t n = size();
  const Step steps[] = {
      {"start", 0, Whence::kStart, 0},
      {"inside the first block", 1234, Whence::kStart, 1234},
      {"block boundary", 3 * kB, Whence::kStart, 3 * kB},
      {"one before a boundary", 7 * kB - 1, Whence::kStart, 7 * kB - 1},
      {"end of the flushed partial block", 20 * kB + 1000, Whence::kStart, 20 * kB + 1000},
      {"inside a block after the flush", 22 * kB + 5000, Whence::kStart, 22 * kB + 5000},
      {"relative forward", 5 * kB, Whence::kCurrent, -1},
      {"relative backward", -3 * kB, Whence::kCurrent, -1},
      {"backward", 10, Whence::kStart, 10},
      {"from the end", -100, Whence::kEnd, n - 100},
      {"the end itself", 0, Whence::kEnd, n},
      {"last byte", n - 1, Whence::kStart, n - 1},
      {"same block again, backward", n - 50, Whence::kStart, n - 50},
  };
  MemorySource src(*stream_);
  Reader r(&src);
  ASSERT_TRUE(r.LoadIndex().ok());
  ASSERT_EQ(r.total_uncompressed(), n);
  int64_t pos = 0;
  for (const auto& s : steps) {
    int64_t expect = s.expect;
    // The table's -1 is a placeholder, as the target depends on the read before: after 22 * kB +
    // 5000 and 3000 bytes read, 5 * kB forward lands at 27 * kB + 8000.
    if (s.whence == Whence::kCurrent) expect = pos + s.offset;
    auto got = r.Seek(s.offset, s.whence);
    ASSERT_TRUE(got.ok()) << s.what << ": " << got.status().message();
    ASSERT_EQ(static_cast<int64_t>(*got), expect) << s.what;
    ExpectAt(r, expect, 3000, s.what);
    pos = std::min(n, expect + 3000);
    ASSERT_EQ(static_cast<int64_t>(r.Tell()), pos) << s.what;
  }
}

TEST_F(SeekTest, WithIndexRejectsOutOfRange) {
  MemorySource src(*stream_);
  Reader r(&src);
  ASSERT_TRUE(r.LoadIndex().ok());
  EXPECT_EQ(r.Seek(-1, Whence::kStart).status().code(), Code::kInvalidArgument);
  // The code depends on the origin: a target past the end is an invalid argument from kEnd but an
  // unexpected end from kStart. Seeking to size() itself is allowed.
  EXPECT_EQ(r.Seek(1, Whence::kEnd).status().code(), Code::kInvalidArgument);
  EXPECT_EQ(r.Seek(size() + 1, Whence::kStart).status().code(), Code::kUnexpectedEof);
  // The reader is still usable afterwards.
  ASSERT_TRUE(r.Seek(42, Whence::kStart).ok());
  ExpectAt(r, 42, 100, "after failed seeks");
}

TEST_F(SeekTest, WithoutIndexOnlyForward) {
  struct NoIndexStep {
    const char* what;
    int64_t offset;
    Whence whence;
    bool ok;
  };
  const NoIndexStep steps[] = {
      {"start", 0, Whence::kStart, true},
      {"forward inside a block", 2000, Whence::kStart, true},
      {"forward to a boundary", 2 * kB, Whence::kStart, true},
      {"forward, relative", 10 * kB + 7, Whence::kCurrent, true},
      {"backward", 5, Whence::kStart, false},
      {"backward, relative", -1, Whence::kCurrent, false},
      {"from the end", -10, Whence::kEnd, false},
      {"from the end, zero", 0, Whence::kEnd, false},
      {"forward past the flush", 21 * kB, Whence::kStart, true},
  };
  MemorySource src(*stream_);
  Reader plain(&src);  // never asked for its index
  int64_t pos = 0;
  for (const auto& s : steps) {
    auto got = plain.Seek(s.offset, s.whence);
    if (!s.ok) {
      ASSERT_FALSE(got.ok()) << s.what;
      EXPECT_EQ(got.status().code(), Code::kUnsupported) << s.what;
      EXPECT_EQ(got.status().message(), "s2: unsupported input");
      // pos is left alone after a refused seek, and the same reader still has to carry out the
      // forward step at the end of the table.
      continue;
    }
    ASSERT_TRUE(got.ok()) << s.what << ": " << got.status().message();
    int64_t expect = s.whence == Whence::kCurrent ? pos + s.offset : s.offset;
    ASSERT_EQ(static_cast<int64_t>(*got), expect) << s.what;
    ExpectAt(plain, expect, 1000, s.what);
    pos = expect + 1000;
  }
  // Reporting the position is always allowed.
  EXPECT_EQ(static_cast<int64_t>(*plain.Seek(0, Whence::kCurrent)), pos);
  EXPECT_EQ(plain.Seek(size() + 10, Whence::kStart).status().code(), Code::kUnexpectedEof);
}

TEST_F(SeekTest, UnfinishedStreamReadsFromTheStart) {
  // What a reader of a segment still being written sees: no index yet.
  MemorySink sink;
  Writer w(&sink, {});
  ASSERT_TRUE(w.Write(data_->data(), 300000).ok());
  // Flush without Close leaves four full blocks and one of 37856 bytes in the sink, and no index.
  ASSERT_TRUE(w.Flush().ok());
  MemorySource src(sink.data());
  Reader r(&src);
  EXPECT_EQ(r.LoadIndex().code(), Code::kNoIndex);
  EXPECT_FALSE(r.has_index());
  ASSERT_TRUE(r.Seek(200000, Whence::kStart).ok());
  std::vector<uint8_t> rest;
  ASSERT_TRUE(testing::ReadAll(r, &rest).ok());
  ASSERT_EQ(rest.size(), 100000u);
  EXPECT_EQ(0, std::memcmp(rest.data(), data_->data() + 200000, rest.size()));
  // Reading to the end put the position at 300000, so going back to 0 would need the index this
  // stream lacks.
  EXPECT_EQ(r.Seek(0, Whence::kStart).status().message(), "s2: unsupported input");
}

}  // namespace
}  // namespace s2
