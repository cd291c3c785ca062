#include "tier/osreader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "index/index.h"
#include "index/registerstorage.h"
#include "tests/sender.h"
#include "tests/tempdir.h"
#include "tier/archive.h"
#include "tier/archivenames.h"
#include "vfs/pcapformat.h"

namespace {

using storetest::TempDir;
using namespace std::chrono_literals;

const std::string kHeader = vfs::PCAPGlobalHeader();

// A PCAP record of `len` bytes of `tag`.
std::string Pkt(char tag, size_t len) { return storetest::PCAPRecord({0, 0, 0, std::string(len, tag)}); }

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
    EXPECT_TRUE((*w)->AddUID(uid, indexer::Location{seg, static_cast<int64_t>(data.size()),
                                                    static_cast<int64_t>(b.size())}).ok());
    data += b;
  }
  EXPECT_TRUE((*w)->Close().ok());
  storetest::WriteFile(seg, data);
  objectstore::Local os(bucket);
  std::string key = sensor + "/2024-01-02/" + tier::zipName(name);
  tier::UploadResult r = tier::sortAndUploadPCAP(os, seg, key, td / "root", base::Context::Background());
  EXPECT_FALSE(r.err) << r.err->Message();
  return td / ("root/indexes/" + key + ".uids");
}

class Collect : public base::Writer {
 public:
  base::IOResult Write(base::Bytes d) override {
    s.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), std::nullopt};
  }
  std::string s;
};

tier::OStoreIndex Open(const std::string& path, std::shared_ptr<objectstore::ObjectStore> os) {
  auto r = indexer::NewZIPIndexReader(path);
  EXPECT_TRUE(r.ok());
  return tier::OStoreIndex{std::shared_ptr<indexer::ZIPIndexReader>(std::move(*r)), std::move(os)};
}

TEST(MemberReader, EachMemberComesFromTheStoreOfItsIndex) {
  indexer::RegisterStorage();
  TempDir td;
  std::string a1 = Pkt('a', 40), a2 = Pkt('A', 50), b1 = Pkt('b', 30);
  std::string u1 = Ship(td, td / "bucket1", "s1", "x.pcap", {{"CUIDA1", a1}, {"CUIDB1", b1}});
  std::string u2 = Ship(td, td / "bucket2", "s2", "y.pcap", {{"CUIDA1", a2}});
  auto os1 = std::make_shared<objectstore::Local>(td / "bucket1");
  auto os2 = std::make_shared<objectstore::Local>(td / "bucket2");
  std::vector<tier::OStoreIndex> list = {Open(u1, os1), Open(u2, os2)};

  Collect out;
  base::IOResult r = tier::OSFinderReader("CUIDA1", list, td / "root").WriteTo(out);
  ASSERT_TRUE(r.ok()) << r.err->Message();
  EXPECT_EQ(out.s, kHeader + a1 + a2);
  EXPECT_EQ(r.n, out.s.size());

  Collect none;
  r = tier::OSFinderReader("CUIDZZ", list, td / "root").WriteTo(none);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(none.s, kHeader);
  EXPECT_EQ(r.n, 24u);

  // An index bound to no store is skipped, not dereferenced.
  std::vector<tier::OStoreIndex> partial = {Open(u1, nullptr), Open(u2, os2)};
  Collect p;
  r = tier::OSFinderReader("CUIDA1", partial, td / "root").WriteTo(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(p.s, kHeader + a2);
}

// The answer's output, telling a waiting download how far it has got.
class Progress : public base::Writer {
 public:
  base::IOResult Write(base::Bytes d) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      s.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    cv.notify_all();
    return {d.size(), std::nullopt};
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 30s, [&] { return s.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string s;
};

// A local bucket whose member downloads each wait until the output holds a
// given number of bytes, and then a little longer.
class Gated : public objectstore::Local {
 public:
  Gated(std::string root, Progress& out) : Local(std::move(root)), out_(out) {}
  base::IOResult ReadRangeInto(const base::Context& ctx, const std::string& key, int64_t offset,
                               int64_t length, objectstore::WriterAt& dst) const override {
    if (!out_.WaitFor(need.at(key))) return {0, base::Error("gate never opened")};
    std::this_thread::sleep_for(20ms);
    return Local::ReadRangeInto(ctx, key, offset, length, dst);
  }
  std::map<std::string, size_t> need;

 private:
  Progress& out_;
};

// Each member's download ends only after the writer has streamed the member
// before it, so the writer always looks for a member before it is in place.
// It must take each one as its download ends, not at some later look: with
// a look every second the twelve members took eleven seconds and more.
TEST(MemberReader, EachMemberIsStreamedAsSoonAsItsDownloadEnds) {
  indexer::RegisterStorage();
  TempDir td;
  Progress out;
  auto os = std::make_shared<Gated>(td / "bucket", out);
  std::vector<tier::OStoreIndex> list;
  std::string want = kHeader;
  for (int i = 0; i < 12; i++) {
    std::string name = fmt::format("m{:02d}.pcap", i);
    std::string p = Pkt(static_cast<char>('a' + i), 40 + static_cast<size_t>(i));
    list.push_back(Open(Ship(td, td / "bucket", "s", name, {{"CUIDA1", p}}), os));
    os->need["s/2024-01-02/" + tier::zipName(name)] = want.size();
    want += p;
  }
  auto t0 = std::chrono::steady_clock::now();
  base::IOResult r = tier::OSFinderReader("CUIDA1", list, td / "root").WriteTo(out);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.err->Message();
  EXPECT_EQ(out.s, want);
  EXPECT_LT(took, 6s);
}

// The writer waiting for a member whose download gives up ends with the
// cancellation, and the answer keeps the download's error.
TEST(MemberReader, FailedDownloadIsTheAnswersError) {
  indexer::RegisterStorage();
  TempDir td;
  std::string u = Ship(td, td / "bucket", "s", "x.pcap", {{"CUIDA1", Pkt('a', 40)}});
  std::filesystem::remove(td / "bucket/s/2024-01-02/x.pcap.zip");
  std::vector<tier::OStoreIndex> list = {Open(u, std::make_shared<objectstore::Local>(td / "bucket"))};
  Collect out;
  base::IOResult r = tier::OSFinderReader("CUIDA1", list, td / "root").WriteTo(out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message().rfind("Failed to read range: ", 0), 0u) << r.err->Message();
  EXPECT_EQ(out.s, kHeader);
}

TEST(MemberReader, CorruptMemberFailsTheAnswer) {
  indexer::RegisterStorage();
  TempDir td;
  std::string u = Ship(td, td / "bucket", "s", "x.pcap", {{"CUIDA1", Pkt('a', 400)}});
  // Overwrite the member's frame in the archive with garbage of the same size.
  std::string archive = td / "bucket/s/2024-01-02/x.pcap.zip";
  std::string data = storetest::ReadFile(archive);
  size_t at = 30 + std::string("CUIDA1.pcap").size();
  for (size_t i = at + 4; i < at + 20; i++) data[i] = '\x7f';
  storetest::WriteFile(archive, data);
  std::vector<tier::OStoreIndex> list = {Open(u, std::make_shared<objectstore::Local>(td / "bucket"))};
  Collect out;
  base::IOResult r = tier::OSFinderReader("CUIDA1", list, td / "root").WriteTo(out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message().rfind("Failed to decompress segment: ", 0), 0u) << r.err->Message();
}

TEST(MemberReader, MagicPicksTheDecoder) {
  // Raw deflate of "hi": a fixed-Huffman block.
  base::StringReader deflated(std::string("\xcb\xc8\x04\x00", 4));
  auto d = tier::magicDecomp(&deflated);
  ASSERT_TRUE(d.ok());
  uint8_t buf[16];
  base::IOResult r = base::ReadFull(**d, base::MutableBytes(buf, 2));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "hi");
  base::StringReader tiny("ab");
  EXPECT_FALSE(tier::magicDecomp(&tiny).ok());
}

}  // namespace
