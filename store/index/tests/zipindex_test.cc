/*
 * Builds ZIP index files from encoded records and checks lookups, ranges, dumps and failures to
 * open. An index beside one archive gets the archive's path from its own name, by dropping
 * ".uids"; the daily index resolves each record's segment number through its segment list.
 */
#include "index/zipindex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tempdir.h"

namespace {

using indexer::ZIPIndexLocation;
using indexer::ZIPLocation;

// Encodes one record; the compressed length comes before the uncompressed one, both here and in
// the file.
std::string Record(std::string_view uid, uint16_t seg, uint32_t off, uint32_t clen, uint32_t ulen) {
  ZIPIndexLocation l;
  l.UID = indexer::PadUID(uid);
  l.Segment = seg;
  l.Offset = off;
  l.CompressedLength = clen;
  l.UncompressedLength = ulen;
  std::string out(indexer::kZIPIndexRecordSize, '\0');
  indexer::EncodeZIPIndexRecord(l, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// Keeps all it is given and reports full success, so that a dump can be compared as one string.
class StringSink : public base::Writer {
 public:
  base::IOResult Write(base::Bytes d) override {
    s.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), std::nullopt};
  }
  std::string s;
};

TEST(ZIPIndexReader, RecordLayoutIsLittleEndian) {
  std::string r = Record("abc", 0x0102, 0x03040506, 0x0708090a, 0x0b0c0d0e);
  ASSERT_EQ(r.size(), 46u);
  EXPECT_EQ(r.substr(0, 3), "abc");
  EXPECT_EQ(r.substr(3, 29), std::string(29, '\0'));
  // The bytes 01 to 0e are all different, so a swapped byte or field would show. The sizes add up
  // as 32 + 2 + 4 + 4 + 4 = 46.
  EXPECT_EQ(r.substr(32), std::string("\x02\x01\x06\x05\x04\x03\x0a\x09\x08\x07\x0e\x0d\x0c\x0b", 14));
}

TEST(ZIPIndexReader, FindUIDOverASortedFile) {
  storetest::TempDir td;
  std::string path = td / "x.pcap.zip.uids";
  std::vector<std::string> uids;
  // Even numbers in ascending order, padded to five digits so that text order agrees with number
  // order. Odd ones such as "C00001" then fall between two records.
  for (int i = 0; i < 500; i++) uids.push_back(fmt::format("C{:05d}", i * 2));
  std::string data;
  for (size_t i = 0; i < uids.size(); i++) {
    data += Record(uids[i], 0, static_cast<uint32_t>(100 + i), static_cast<uint32_t>(i), static_cast<uint32_t>(1000 + i));
  }
  data += std::string(20, 'x');  // a partial record at the end is never reported
  storetest::WriteFile(path, data);
  auto r = indexer::NewZIPIndexReader(path);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The first, second, middle and last record cover both ends of the search. The first has a
  // compressed length of 0 and is still found.
  for (size_t i : {size_t{0}, size_t{1}, size_t{250}, size_t{499}}) {
    auto res = (*r)->FindUID(uids[i]);
    ASSERT_FALSE(res.err);
    ASSERT_EQ(res.locations.size(), 1u) << uids[i];
    EXPECT_EQ(res.locations[0], (ZIPLocation{td / "x.pcap.zip", static_cast<int64_t>(100 + i),
                                             static_cast<int64_t>(i), static_cast<int64_t>(1000 + i)}));
  }
  // These fall between two records, are mere prefixes of stored UIDs, sort below or above all of
  // them, or are longer than the 32-byte field.
  for (std::string miss : std::vector<std::string>{"C00001", "C0000", "C", "B", "D", std::string(33, 'C')}) {
    auto res = (*r)->FindUID(miss);
    EXPECT_FALSE(res.err);
    EXPECT_TRUE(res.locations.empty()) << miss;
  }
  int n = 0;
  // The 20 stray bytes at the end neither fail the walk nor add to its count.
  ASSERT_TRUE((*r)->ForEach([&](const ZIPIndexLocation&) { n++; return base::Ok(); }).ok());
  EXPECT_EQ(n, 500);
  std::vector<std::string> got;
  // "C00010" is record 5, at offset 105. "C00016" is record 8, but its padded field compares above
  // the bare bound, so the range ends with "C00014" at 107.
  ASSERT_TRUE((*r)->FindRange("C00010", "C00016", [&](const ZIPLocation& l) {
    got.push_back(std::to_string(l.Offset));
    return base::Ok();
  }).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"105", "106", "107"}));
  // The file vanishing under an open reader leaves the mapping readable.
  ::unlink(path.c_str());
  EXPECT_EQ((*r)->FindUID(uids[3]).locations.size(), 1u);
  EXPECT_EQ((*r)->String(), path);
}

TEST(ZIPIndexReader, DumpPrintsUncompressedLength) {
  storetest::TempDir td;
  std::string path = td / "a.zip.uids";
  storetest::WriteFile(path, Record("AAAAAA", 0, 36, 10, 24) + Record("BBBBBB", 0, 90, 20, 124));
  auto r = indexer::NewZIPIndexReader(path);
  ASSERT_TRUE(r.ok());
  StringSink s;
  ASSERT_TRUE((*r)->Dump(s).ok());
  // The compressed lengths 10 and 20 do not appear in the output.
  EXPECT_EQ(s.s, "AAAAAA " + td / "a.zip" + " 36 24\nBBBBBB " + td / "a.zip" + " 90 124\n");
}

TEST(ZIPIndexReader, DailyIndexNeedsItsSegmentList) {
  storetest::TempDir td;
  std::string path = td / "daily.index.optimized";
  // Segment 7 is left out of the lists below, to show what a lookup gives for a number without a
  // name.
  storetest::WriteFile(path, Record("AAAAAA", 1, 36, 10, 24) + Record("BBBBBB", 7, 90, 20, 124));
  auto missing = indexer::NewZIPIndexReader(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("Error reading index segments: ", 0), 0u);
  storetest::WriteFile(path + ".segments", "1 seg1.pcap.zip\none two\n");
  auto malformed = indexer::NewZIPIndexReader(path);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().Message(), "Error reading index segments: segment list " + path +
                                             ".segments: segment number \"one\" is not a decimal number "
                                             "from 0 to 65535");
  // A line without a blank is passed over, whereas "one two" above failed the whole list.
  storetest::WriteFile(path + ".segments", "1 seg1.pcap.zip\nno-blank-line\n");
  auto r = indexer::NewZIPIndexReader(path);
  ASSERT_TRUE(r.ok());
  auto a = (*r)->FindUID("AAAAAA");
  ASSERT_EQ(a.locations.size(), 1u);
  EXPECT_EQ(a.locations[0].File, td / "seg1.pcap.zip");
  auto b = (*r)->FindUID("BBBBBB");
  ASSERT_EQ(b.locations.size(), 1u);
  // The record is still found; its file name is empty because the list has no segment 7.
  EXPECT_EQ(b.locations[0].File, "");
  storetest::WriteFile(path + ".segments", "x seg1.pcap.zip\n");
  EXPECT_FALSE(indexer::NewZIPIndexReader(path).ok());
}

TEST(ZIPIndexReader, OpenErrorsAndEmptyFile) {
  storetest::TempDir td;
  auto r = indexer::NewZIPIndexReader(td / "none.uids");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("Error opening index: ", 0), 0u);
  // An empty file has to open as an index without records, although mmap itself refuses a length
  // of zero.
  storetest::WriteFile(td / "empty.uids", "");
  auto e = indexer::NewZIPIndexReader(td / "empty.uids");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE((*e)->FindUID("A").locations.empty());
}

}  // namespace
