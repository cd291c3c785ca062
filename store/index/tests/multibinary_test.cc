/*
 * Writes an index over two segments, sorts it and looks UIDs up in the sorted copy, then gives the
 * segment list parser good and bad text. The bad lists also go through the index reader, which
 * puts its own prefix before the parser's message.
 */
#include "index/multibinary.h"

#include <gtest/gtest.h>

#include "index/registerstorage.h"
#include "index/segmentlist.h"
#include "tests/tempdir.h"

namespace {

TEST(DailyIndex, WritesSortsAndFindsAcrossSegments) {
  storetest::TempDir t;
  std::string idx = t / "daily.index";
  auto w = indexer::NewMultiIndexWriter(idx, 0);
  ASSERT_TRUE(w.ok());
  struct Rec {
    const char* uid;
    const char* seg;
    int64_t off, len;
  } recs[] = {{"B", "a.pcap", 24, 10}, {"A", "a.pcap", 34, 5}, {"A", "a.pcap", 39, 6},
              {"A", "b.pcap", 24, 7}, {"A", "b.pcap", 31, 1}};
  for (const auto& r : recs) ASSERT_TRUE((*w)->AddUID(r.uid, {t / r.seg, r.off, r.len}).ok());
  ASSERT_TRUE((*w)->Close().ok());
  // Segments are numbered from 1 in the order in which they first appear, and their names are
  // stored relative to the list's directory.
  EXPECT_EQ(storetest::ReadFile(idx + ".segments"), "1 a.pcap\n2 b.pcap\n");

  indexer::RegisterStorage();
  auto r = indexer::GetReader(idx + "x");  // no kind reads a bare name
  EXPECT_FALSE(r.ok());
  auto stream = indexer::NewMultiIndexReader(idx);
  ASSERT_TRUE(stream.ok());
  std::string sorted = t / "daily.index.optimized";
  ASSERT_TRUE((*stream)->Optimize(sorted).ok());
  // A reader looks for the list under its own file's name with ".segments" added, so the sorted
  // copy needs one of its own.
  storetest::WriteFile(sorted + ".segments", storetest::ReadFile(idx + ".segments"));
  auto s = indexer::GetReader(sorted);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Touching runs merge within one segment, never across two.
  auto found = (*s)->FindUID("A");
  ASSERT_FALSE(found.err);
  // In a.pcap, 34 + 5 = 39 joins 5 and 6 bytes into 11; in b.pcap, 24 + 7 = 31 joins 7 and 1 into
  // 8.
  EXPECT_EQ(found.locations, (std::vector<indexer::Location>{{t / "a.pcap", 34, 11}, {t / "b.pcap", 24, 8}}));
  EXPECT_EQ((*s)->FindUID("B").locations, (std::vector<indexer::Location>{{t / "a.pcap", 24, 10}}));
  EXPECT_TRUE((*s)->FindUID("AB").locations.empty());
  EXPECT_EQ((*s)->Optimize(sorted).error().Message(), "Already optimized");
}

TEST(DailyIndex, SegmentList) {
  storetest::TempDir t;
  struct Case {
    std::string text;
    bool ok;
    std::map<uint16_t, std::string> want;
  } cases[] = {
      {"1 a.pcap\n2 b.pcap\n", true, {{1, t / "a.pcap"}, {2, t / "b.pcap"}}},
      {"7\n3 c d.pcap\n", true, {{3, t / "c d.pcap"}}},
      {"000007 a.pcap\n65535 b.pcap\n0 c.pcap\n", true, {{7, t / "a.pcap"}, {65535, t / "b.pcap"}, {0, t / "c.pcap"}}},
      {"x a.pcap\n", false, {}},
      {"+7 a.pcap\n", false, {}},
      {"-0 a.pcap\n", false, {}},
      {" a.pcap\n", false, {}},
      {"0x7 a.pcap\n", false, {}},
      {"99999999999999999999 a.pcap\n", false, {}},
  };
  // Leading zeros are accepted ("000007" is 7) but signs are not. The line "7" has no blank and is
  // passed over, while " a.pcap" has an empty number and fails.
  for (const auto& c : cases) {
    storetest::WriteFile(t / "l.segments", c.text);
    auto got = indexer::ReadSegmentList(t / "l.segments");
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // One record's length, so that the index's size is in order and the list alone makes the reader
  // fail.
  storetest::WriteFile(t / "i", std::string(42, 'A'));
  const std::string list = t / "i.segments";
  struct Bad {
    std::string text, message;
  } bad_lists[] = {
      {"x a\n", "segment number \"x\" is not a decimal number from 0 to 65535"},
      {"65536 a\n", "segment number \"65536\" is not a decimal number from 0 to 65535"},
      {"1 " + std::string(70000, 'a') + "\n", "a line is longer than 64 KiB"},
  };
  for (const auto& b : bad_lists) {
    storetest::WriteFile(list, b.text);
    auto bad = indexer::NewMultiIndexReader(t / "i");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "Error reading index segments: segment list " + list + ": " + b.message);
  }
}

}  // namespace
