/*
 * Exercises the segmented writer against real files made by the plain "direct" backend in a
 * temporary directory. The first write opens a segment and puts a header in it, later writes
 * append, and CloseIfRequired() ends the segment once a size or age limit is reached. The next
 * write then opens another under a new name. Tests adjust the shared configuration before calling
 * Make(), and read the name and offset before a close resets them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "index/registerstorage.h"
#include "ingest/segmentedwriter.h"
#include "tests/tempdir.h"
#include "vfs/vfs.h"

namespace {

using storetest::TempDir;

class Segmented : public ::testing::Test {
 protected:
  void SetUp() override {
    indexer::RegisterStorage();
    cfg_.Segments.MaxSizeBytes = 1000;
    cfg_.Segments.MaxAge = std::chrono::minutes(30);
  }

  std::unique_ptr<ingest::SegmentedWriter> Make() {
    // Each successful call uses up a number, so asking again after a name collision yields the
    // next name instead of the same one.
    auto w = std::make_unique<ingest::SegmentedWriter>(
        [this]() -> base::Result<std::string> {
          if (failName_) return base::Error("no name");
          return dir_ / ("seg" + std::to_string(names_++) + ".pcap");
        },
        [](const std::string& path) { return (*vfs::New("direct"))->Create(path, 4096); }, cfg_);
    // The 24 header bytes count towards the segment's offset, so the first record starts at 24,
    // not 0.
    w->HeaderWriter = [](vfs::WriteFlushCloser& f) -> base::Result<int64_t> {
      base::IOResult r = f.Write(base::AsBytes(std::string(24, 'H')));
      if (r.err) return *r.err;
      return static_cast<int64_t>(r.n);
    };
    return w;
  }

  TempDir dir_;
  base::Configuration cfg_;
  int names_ = 0;
  bool failName_ = false;
};

TEST_F(Segmented, RotatesOnceTheSizeLimitIsReached) {
  auto w = Make();
  std::string rec(300, 'r');
  std::vector<int64_t> starts;
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(w->Write(base::AsBytes(rec)).ok());
    starts.push_back(w->Offset() - 300);
    names.push_back(w->Name());
    ASSERT_TRUE(w->CloseIfRequired().ok());
  }
  // The limit of 1000 is checked after a write: the third record ends at 924 and the segment stays
  // open, the fourth ends at 1224 and closes it. Records are therefore never split, and a segment
  // can exceed the limit.
  EXPECT_EQ(starts, (std::vector<int64_t>{24, 324, 624, 924, 24}));
  EXPECT_EQ(names[3], dir_ / "seg0.pcap");
  EXPECT_EQ(names[4], dir_ / "seg1.pcap");
  EXPECT_EQ(storetest::ReadFile(dir_ / "seg0.pcap").size(), 1224u);
}

TEST_F(Segmented, RotatesByAgeOnlyWhenWrittenTo) {
  cfg_.Segments.MaxAge = std::chrono::milliseconds(50);
  // Large enough that only age can close the segment here.
  cfg_.Segments.MaxSizeBytes = 1 << 30;
  auto w = Make();
  ASSERT_TRUE(w->Write(base::AsBytes("x")).ok());
  ASSERT_TRUE(w->CloseIfRequired().ok());
  EXPECT_EQ(w->Name(), dir_ / "seg0.pcap");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(w->Name(), dir_ / "seg0.pcap");  // idle: nothing closes it
  ASSERT_TRUE(w->Write(base::AsBytes("y")).ok());
  ASSERT_TRUE(w->CloseIfRequired().ok());
  EXPECT_EQ(w->Name(), "");
  ASSERT_TRUE(w->Write(base::AsBytes("z")).ok());
  EXPECT_EQ(w->Name(), dir_ / "seg1.pcap");
}

TEST_F(Segmented, CloseResetsNameAndOffsetButKeepsLastFlush) {
  auto w = Make();
  ASSERT_TRUE(w->Write(base::AsBytes(std::string(5000, 'x'))).ok());  // spills the 4096 buffer
  vfs::Time lf = w->GetLastFlush();
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(w->Name(), "");
  EXPECT_EQ(w->Offset(), 0);
  EXPECT_EQ(w->GetLastFlush(), lf);
  ASSERT_TRUE(w->Close().ok());
  ASSERT_TRUE(w->Write(base::AsBytes("a")).ok());
  // Header and record come to 25 bytes, which stay in the 4096-byte buffer.
  EXPECT_EQ(w->GetLastFlush(), vfs::Time{});  // the new plain segment has not flushed yet
}

TEST_F(Segmented, NameFailureOpensNothing) {
  failName_ = true;
  auto w = Make();
  base::IOResult r = w->Write(base::AsBytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), "Error opening new file: no name");
  EXPECT_EQ(w->Name(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// A name that is taken by the time the file is made is never overwritten:
// the writer asks for another one.
TEST_F(Segmented, TakenNameIsSkipped) {
  storetest::WriteFile(dir_ / "seg0.pcap", "someone else's");
  auto w = Make();
  ASSERT_TRUE(w->Write(base::AsBytes("x")).ok());
  EXPECT_EQ(w->Name(), dir_ / "seg1.pcap");
  EXPECT_EQ(storetest::ReadFile(dir_ / "seg0.pcap"), "someone else's");
}

}  // namespace
