/*
 * These tests check how a capture answer is put together from members held in object stores, and
 * how damaged data is reported. `Ship` builds a segment with its binary index, uploads it and
 * returns the path of the uid index left under the local root. `Open` pairs such an index with a
 * store, and the list of pairs goes to OSFinderReader, whose output lands in a `Collect`. Tests
 * that ship data call RegisterStorage first, before `Ship` looks up an indexer by name. The last
 * test skips all this and hands magicDecomp an in-memory reader.
 */
#include "osreader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive.h"
#include "index/index.h"
#include "registration.h"
#include "tests/tempdir.h"

namespace {

using storetest::TempDir;

// The length is passed because the bytes contain NULs: built from the pointer alone, the string
// would stop after five bytes.
const std::string kHeader("\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                          "\x00\x00\x01\x00\x01\x00\x00\x00",
                          24);

// Makes a 16-byte record head with the length in bytes 8 and 12, then the payload. Pkt('a', 40) is
// therefore 56 bytes long.
std::string Pkt(char tag, size_t len) {
  std::string rec(16, '\0');
  rec[8] = static_cast<char>(len);
  rec[12] = static_cast<char>(len);
  return rec + std::string(len, tag);
}

// Ships a one-segment day to `bucket` and returns the local .uids path.
std::string Ship(const TempDir& td, const std::string& bucket, const std::string& sensor,
                 const std::string& name, const std::vector<std::pair<std::string, std::string>>& runs) {
  std::string day = td / ("data-" + sensor + "/2024-01-02");
  std::filesystem::create_directories(day);
  std::string seg = day + "/" + name;
  std::string data = kHeader;
  auto w = indexer::Get("binary")->GetWriter(seg + ".index");
  EXPECT_TRUE(w.ok());
  for (const auto& [uid, b] : runs) {
    // The size of `data` before the append is the run's offset. With a 56-byte first run the
    // locations are 24 and 80, since the file header comes first.
    EXPECT_TRUE((*w)->AddUID(uid, indexer::Location{seg, static_cast<int64_t>(data.size()),
                                                    static_cast<int64_t>(b.size())}).ok());
    data += b;
  }
  // The index is closed and the segment written before the upload, which is told only the
  // segment's path.
  EXPECT_TRUE((*w)->Close().ok());
  storetest::WriteFile(seg, data);
  objectstore::Local os(bucket);
  std::string key = sensor + "/2024-01-02/" + ostore::zipName(name);
  ostore::UploadResult r = ostore::sortAndUploadPCAP(os, seg, key, td / "root", base::Context::Background());
  EXPECT_FALSE(r.err) << r.err->Message();
  return td / ("root/indexes/" + key + ".uids");
}

// Accepts every write in full, so an error or a short count seen in a test comes from the reader
// and not from here.
class Collect : public base::Writer {
 public:
  base::IOResult Write(base::Bytes d) override {
    s.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), std::nullopt};
  }
  std::string s;
};

ostore::OStoreIndex Open(const std::string& path, std::shared_ptr<objectstore::ObjectStore> os) {
  auto r = indexer::NewZIPIndexReader(path);
  EXPECT_TRUE(r.ok());
  return ostore::OStoreIndex{std::shared_ptr<indexer::ZIPIndexReader>(std::move(*r)), std::move(os)};
}

TEST(MemberReader, EachMemberComesFromTheStoreOfItsIndex) {
  store::RegisterStorage();
  TempDir td;
  // The same uid gets a different tag and length in each store, so a member fetched from the wrong
  // bucket would show in the bytes.
  std::string a1 = Pkt('a', 40), a2 = Pkt('A', 50), b1 = Pkt('b', 30);
  std::string u1 = Ship(td, td / "bucket1", "s1", "x.pcap", {{"CUIDA1", a1}, {"CUIDB1", b1}});
  std::string u2 = Ship(td, td / "bucket2", "s2", "y.pcap", {{"CUIDA1", a2}});
  auto os1 = std::make_shared<objectstore::Local>(td / "bucket1");
  auto os2 = std::make_shared<objectstore::Local>(td / "bucket2");
  std::vector<ostore::OStoreIndex> list = {Open(u1, os1), Open(u2, os2)};

  Collect out;
  base::IOResult r = ostore::OSFinderReader("CUIDA1", list, td / "root").WriteTo(out);
  ASSERT_TRUE(r.ok()) << r.err->Message();
  // Both segments began with their own file header, yet the answer has just one: 24 + 56 + 66 =
  // 146 bytes.
  EXPECT_EQ(out.s, kHeader + a1 + a2);
  EXPECT_EQ(r.n, out.s.size());

  Collect none;
  // An unknown uid is no error; the answer is then the bare file header.
  r = ostore::OSFinderReader("CUIDZZ", list, td / "root").WriteTo(none);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(none.s, kHeader);
  EXPECT_EQ(r.n, 24u);

  // An index bound to no store is skipped, not dereferenced.
  std::vector<ostore::OStoreIndex> partial = {Open(u1, nullptr), Open(u2, os2)};
  Collect p;
  r = ostore::OSFinderReader("CUIDA1", partial, td / "root").WriteTo(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(p.s, kHeader + a2);
}

TEST(MemberReader, CorruptMemberFailsTheAnswer) {
  store::RegisterStorage();
  TempDir td;
  std::string u = Ship(td, td / "bucket", "s", "x.pcap", {{"CUIDA1", Pkt('a', 400)}});
  // Overwrite the member's frame in the archive with garbage of the same size.
  std::string archive = td / "bucket/s/2024-01-02/x.pcap.zip";
  std::string data = storetest::ReadFile(archive);
  // The member is first in the archive, so its data starts after the 30-byte local header and the
  // 11-byte name, at 41. Bytes 45 to 60 are overwritten; the four magic bytes stay, so the data
  // still looks like a frame.
  size_t at = 30 + std::string("CUIDA1.pcap").size();
  for (size_t i = at + 4; i < at + 20; i++) data[i] = '\x7f';
  storetest::WriteFile(archive, data);
  std::vector<ostore::OStoreIndex> list = {Open(u, std::make_shared<objectstore::Local>(td / "bucket"))};
  Collect out;
  base::IOResult r = ostore::OSFinderReader("CUIDA1", list, td / "root").WriteTo(out);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test that leaves
  // the rest of the message open.
  EXPECT_EQ(r.err->Message().rfind("Failed to decompress segment: ", 0), 0u) << r.err->Message();
}

TEST(MemberReader, MagicPicksTheDecoder) {
  class SR : public base::Reader {
   public:
    explicit SR(std::string s) : s_(std::move(s)) {}
    base::IOResult Read(base::MutableBytes b) override {
      // The end is reported by a separate call with no bytes, after the last data has been handed
      // out.
      if (p_ == s_.size()) return {0, base::EndOfStream()};
      size_t n = std::min(b.size(), s_.size() - p_);
      std::copy_n(s_.data() + p_, n, b.data());
      p_ += n;
      return {n, std::nullopt};
    }

   private:
    std::string s_;
    size_t p_ = 0;
  };
  // Raw deflate of "hi": a fixed-Huffman block.
  SR deflated(std::string("\xcb\xc8\x04\x00", 4));
  // These four bytes are the entire input, so whatever magicDecomp inspects to make its choice
  // must still reach the decoder.
  auto d = ostore::magicDecomp(&deflated);
  ASSERT_TRUE(d.ok());
  uint8_t buf[16];
  base::IOResult r = base::ReadFull(**d, base::MutableBytes(buf, 2));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "hi");
  // With two bytes of input magicDecomp itself fails, rather than a later read.
  SR tiny("ab");
  EXPECT_FALSE(ostore::magicDecomp(&tiny).ok());
}

}  // namespace
