/*
 * Checks the archive writer and its compressors by looking at raw bytes and by having Python's
 * zipfile, bsdtar and the zstd tool read the result. Archives go to an in-memory sink, or to a
 * sparse file when they are huge or must be read by another program, and the tests then compare
 * header fields, offsets and member data. FileHeader objects are shared with the writer, which
 * fills in sizes, CRC, flags and versions, so tests read them back after the entry or the archive
 * is finished. The Compressors tests drive the codecs without a writer.
 */
#include "quernpack/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <random>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "quernpack/zstd.h"
#include "tests/tempdir.h"

namespace {

using quernpack::FileHeader;
using quernpack::Writer;
using storetest::TempDir;

// The archive writer buffers its output, so `s` holds a complete archive only after the writer's
// Close.
class StringSink : public base::Writer {
 public:
  base::IOResult Write(base::Bytes data) override {
    s.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), std::nullopt};
  }
  std::string s;
};

// Writes to a file, turning long runs of zeros into holes so that archives
// of several GiB cost nothing on disk.
class SparseFileSink : public base::Writer {
 public:
  explicit SparseFileSink(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  ~SparseFileSink() override {
    // Skipped zeros at the end do not lengthen the file, so its size is set here. The sink must
    // therefore be destroyed before anyone reads the archive, which is why tests put it in an
    // inner block.
    if (pos_ > 0 && ::ftruncate(fd_, pos_) != 0) ADD_FAILURE() << "ftruncate";
    ::close(fd_);
  }
  base::IOResult Write(base::Bytes data) override {
    // Only chunks of 1 MiB or more can become holes, and one byte in 4096 is sampled. Large chunks
    // written here must thus be all zeros or have a non-zero byte at a sampled place.
    bool zeros = data.size() >= (1u << 20);
    for (size_t i = 0; zeros && i < data.size(); i += 4096) zeros = data[i] == 0;
    if (!zeros) {
      // Writing at an explicit position lets a hole be made by advancing `pos_` alone; O_TRUNC
      // ensured that no old bytes lie beneath it.
      if (::pwrite(fd_, data.data(), data.size(), pos_) != static_cast<ssize_t>(data.size())) {
        return {0, base::Error("pwrite")};
      }
    }
    pos_ += static_cast<off_t>(data.size());
    return {data.size(), std::nullopt};
  }

 private:
  int fd_;
  off_t pos_ = 0;
};

class FailingSink : public base::Writer {
 public:
  base::IOResult Write(base::Bytes) override { return {0, base::Error("disk on fire")}; }
};

// Captures standard output only; callers append 2>&1 when they want the error text too. `status`
// receives the raw pclose value, where 0 means a clean exit.
std::string RunCmd(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

std::shared_ptr<FileHeader> Header(const std::string& name, uint16_t method) {
  auto fh = std::make_shared<FileHeader>();
  fh->Name = name;
  fh->Method = method;
  return fh;
}

// Reads little-endian. The casts to uint8_t keep bytes from 0x80 up from being sign-extended,
// which would spoil the upper half. The caller must ensure that both bytes exist.
uint16_t U16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
// The upper half is widened before the shift, as a promoted int would overflow for values from
// 0x8000 up.
uint32_t U32(const std::string& s, size_t at) { return U16(s, at) | uint32_t{U16(s, at + 2)} << 16; }

// A failed ASSERT returns from this helper only; the calling test is marked as failed but runs on.
void WriteAll(base::Writer& w, const std::string& data) {
  base::IOResult r = w.Write(base::AsBytes(data));
  ASSERT_TRUE(r.ok()) << r.err->Message();
  ASSERT_EQ(r.n, data.size());
}

// Lists an archive with Python's zipfile: one line per member with its
// name, header offset, compressed and uncompressed size, CRC, flags and
// the versions, then "count N".
constexpr const char* kListScript = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    print(i.filename, i.header_offset, i.compress_size, i.file_size, i.CRC, i.flag_bits,
          i.create_version, i.extract_version, i.compress_type)
print("count", len(z.infolist()))
if len(sys.argv) > 2:
    for name in sys.argv[2:]:
        sys.stdout.write("data " + name + " " + z.read(name).hex() + "\n")
)";

// `extract` is a list of names separated by spaces, left unquoted so that the shell splits it into
// arguments. Each name adds a "data" line in hex, and reading the member makes Python verify its
// CRC.
std::string PyList(const TempDir& td, const std::string& archive, const std::string& extract = "") {
  std::string script = td / "list.py";
  storetest::WriteFile(script, kListScript);
  int st = 0;
  std::string out = RunCmd("/usr/bin/python3 " + script + " " + archive + " " + extract + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  return out;
}

// Lowercase digits match what Python's hex() prints. The loop uses unsigned char because a
// negative char would give a negative index.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

TEST(ZipWriter, EmptyArchiveIsTheEndRecord) {
  StringSink sink;
  Writer w(&sink);
  ASSERT_TRUE(w.Close().ok());
  std::string want("PK\x05\x06", 4);
  // Four signature bytes and 18 zero bytes make the 22-byte end record, with all counts, sizes and
  // offsets zero.
  want += std::string(18, '\0');
  EXPECT_EQ(sink.s, want);
  base::Status again = w.Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "zip: writer closed twice");
}

TEST(ZipWriter, LocalHeaderOfAPlainEntry) {
  StringSink sink;
  Writer w(&sink);
  quernpack::ZstdEncoder enc;
  w.RegisterCompressor(quernpack::kZstd, enc.compressor());
  auto fh = Header("abc.xyz", quernpack::kZstd);
  auto s = w.CreateHeader(fh);
  ASSERT_TRUE(s.ok());
  WriteAll(**s, "hello hello hello");
  ASSERT_TRUE(w.Close().ok());
  const std::string& a = sink.s;
  EXPECT_EQ(U32(a, 0), 0x04034b50u);
  EXPECT_EQ(U16(a, 4), 20);       // version needed
  EXPECT_EQ(U16(a, 6), 0x0008);   // flags: data descriptor only
  EXPECT_EQ(U16(a, 8), 93);       // method
  EXPECT_EQ(U16(a, 10), 0);       // time
  EXPECT_EQ(U16(a, 12), 0);       // date
  EXPECT_EQ(U32(a, 14), 0u);      // CRC and sizes follow the data
  EXPECT_EQ(U16(a, 28), 0);       // extra length
  // No mode was set, so the upper byte, which names the creating system, is zero; after SetMode it
  // is 3, as ModifiedTimeAndMode shows.
  EXPECT_EQ(fh->CreatorVersion, 20);
  EXPECT_EQ(fh->ReaderVersion, 20);
  EXPECT_TRUE(fh->Extra.empty());
  // The member's data begins 37 bytes in and is a whole Zstandard frame.
  EXPECT_EQ(a.substr(37, 4), std::string("\x28\xb5\x2f\xfd", 4));
  ASSERT_EQ(w.Dir().size(), 1u);
  EXPECT_EQ(w.Dir()[0].Offset(), 0u);
  EXPECT_EQ(fh->UncompressedSize64, 17u);
  EXPECT_EQ(fh->CRC32, crc32(0, reinterpret_cast<const Bytef*>("hello hello hello"), 17));
  // Data descriptor right behind the data.
  size_t dd = 37 + fh->CompressedSize64;
  // The descriptor takes 16 bytes: signature, CRC, then the compressed and uncompressed sizes in
  // 32 bits each.
  EXPECT_EQ(U32(a, dd), 0x08074b50u);
  EXPECT_EQ(U32(a, dd + 4), fh->CRC32);
  EXPECT_EQ(U32(a, dd + 8), fh->CompressedSize);
  EXPECT_EQ(U32(a, dd + 12), 17u);
}

TEST(ZipWriter, OffsetsChainAndPythonAgrees) {
  TempDir td;
  std::string path = td / "a.zip";
  std::vector<std::shared_ptr<FileHeader>> headers;
  {
    SparseFileSink sink(path);
    Writer w(&sink);
    struct Entry {
      std::string name;
      uint16_t method;
      std::string data;
    } entries[] = {
        {"stored.txt", quernpack::kStore, "plain bytes"},
        {"deflated.txt", quernpack::kDeflate, std::string(10000, 'x') + "tail"},
        {"dir/", quernpack::kDeflate, ""},
        {"empty", quernpack::kDeflate, ""},
        {"big.bin", quernpack::kDeflate, std::string()},
    };
    std::string big;
    // The product wraps modulo 2^32 and its top byte is kept (i = 1 gives 0x9E), so the data is
    // varied yet the same on every run.
    for (int i = 0; i < 300000; i++) big.push_back(static_cast<char>((static_cast<uint32_t>(i) * 2654435761u) >> 24));
    entries[4].data = big;
    for (const Entry& e : entries) {
      auto fh = Header(e.name, e.method);
      headers.push_back(fh);
      auto s = w.CreateHeader(fh);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      if (!e.data.empty()) WriteAll(**s, e.data);
    }
    ASSERT_TRUE(w.Close().ok());
    const auto& dir = w.Dir();
    ASSERT_EQ(dir.size(), 5u);
    EXPECT_EQ(dir[0].Offset(), 0u);
    for (size_t i = 1; i < dir.size(); i++) {
      const FileHeader& p = *dir[i - 1].fh;
      // Bit 0x8 tells whether a descriptor follows the data. If "stored.txt" carries it, the
      // second entry starts at 30 + 10 + 11 + 16 = 67.
      size_t descriptor = (p.Flags & 0x8) ? 16 : 0;
      EXPECT_EQ(dir[i].Offset(),
                dir[i - 1].Offset() + 30 + p.Name.size() + p.Extra.size() + p.CompressedSize64 + descriptor)
          << i;
    }
    // Deflate was requested, but a name ending in a slash makes the entry a directory: it is
    // stored, and having no data it needs no descriptor.
    EXPECT_EQ(headers[2]->Method, 0);
    EXPECT_EQ(headers[2]->Flags & 0x8, 0);
  }
  std::string out = PyList(td, path, "stored.txt deflated.txt big.bin empty");
  std::istringstream in(out);
  std::string line;
  size_t i = 0;
  // Only the member lines are compared here; the "count" and "data" lines after them are searched
  // for below, and the count would expose a listing that ended early.
  while (std::getline(in, line) && i < headers.size()) {
    const FileHeader& h = *headers[i];
    std::ostringstream want;
    uint64_t off = 0;
    // Offsets as recomputed above; Python reports the same numbers.
    for (size_t k = 0; k < i; k++) {
      off += 30 + headers[k]->Name.size() + headers[k]->Extra.size() + headers[k]->CompressedSize64 +
             ((headers[k]->Flags & 0x8) ? 16 : 0);
    }
    want << h.Name << " " << off << " " << h.CompressedSize64 << " " << h.UncompressedSize64 << " "
         << h.CRC32 << " " << h.Flags << " 20 20 " << h.Method;
    EXPECT_EQ(line, want.str());
    i++;
  }
  EXPECT_NE(out.find("count 5"), std::string::npos) << out;
  EXPECT_NE(out.find("data stored.txt " + Hex("plain bytes")), std::string::npos);
  EXPECT_NE(out.find("data deflated.txt " + Hex(std::string(10000, 'x') + "tail")), std::string::npos);
  // An empty member has no hex digits, so the newline follows the space directly.
  EXPECT_NE(out.find("data empty \n"), std::string::npos);
  // Python's CRC check over the large member passed (a mismatch raises).
  EXPECT_NE(out.find("data big.bin "), std::string::npos);
}

TEST(ZipWriter, ZstdMembersReadByBsdtarAndZstd) {
  TempDir td;
  std::string path = td / "z.zip";
  std::vector<std::pair<std::string, std::string>> members = {
      {"AAAA.pcap", std::string(5000, 'a') + "end"},
      {"BBBB.pcap", "short"},
      {"CCCC.pcap", std::string()},
  };
  std::string archive;
  std::vector<std::shared_ptr<FileHeader>> hs;
  {
    StringSink sink;
    Writer w(&sink);
    quernpack::ZstdEncoder enc;
    w.RegisterCompressor(quernpack::kZstd, enc.compressor());
    w.RegisterCompressor(quernpack::kZstdOld, enc.compressor());
    for (auto& [name, data] : members) {
      auto fh = Header(name, quernpack::kZstd);
      hs.push_back(fh);
      auto s = w.CreateHeader(fh);
      ASSERT_TRUE(s.ok());
      WriteAll(**s, data);
    }
    ASSERT_TRUE(w.Close().ok());
    archive = sink.s;
    storetest::WriteFile(path, archive);
    for (size_t i = 0; i < hs.size(); i++) {
      // Data begins after the 30 fixed bytes, the name and the extra field, so at 39 for the first
      // member. Cutting it out shows that it is a complete frame that the zstd tool accepts
      // without the archive.
      uint64_t start = w.Dir()[i].Offset() + 30 + hs[i]->Name.size() + hs[i]->Extra.size();
      std::string frame = archive.substr(start, hs[i]->CompressedSize64);
      std::string fp = td / ("m" + std::to_string(i) + ".zst");
      storetest::WriteFile(fp, frame);
      int st = 0;
      std::string out = RunCmd("zstd -q -t " + fp + " 2>&1", &st);
      EXPECT_EQ(st, 0) << hs[i]->Name << ": " << out;
    }
  }
  for (auto& [name, data] : members) {
    int st = 0;
    // Standard error is not merged here, since any message would be taken for member data.
    std::string got = RunCmd("bsdtar -xOf " + path + " " + name, &st);
    EXPECT_EQ(st, 0) << name;
    EXPECT_EQ(got, data) << name;
  }
  // No names are passed, so Python only lists the members and needs no Zstandard support.
  std::string out = PyList(td, path);
  EXPECT_NE(out.find("count 3"), std::string::npos) << out;
}

TEST(ZipWriter, Zip64ForManyEntries) {
  TempDir td;
  std::string path = td / "many.zip";
  {
    SparseFileSink sink(path);
    Writer w(&sink);
    // One entry more than a 16-bit count can hold.
    for (int i = 0; i < 65536; i++) {
      auto s = w.CreateHeader(Header("f" + std::to_string(i), quernpack::kStore));
      ASSERT_TRUE(s.ok());
    }
    ASSERT_TRUE(w.Close().ok());
  }
  std::string data = storetest::ReadFile(path);
  // End record: count 0xFFFF, then the ZIP64 end record and locator before it.
  ASSERT_GE(data.size(), 98u);
  // With no archive comment the end record is the last 22 bytes. The 20-byte locator before it
  // starts 42 bytes from the end, and the 56-byte ZIP64 end record 98 from the end.
  std::string end = data.substr(data.size() - 22);
  EXPECT_EQ(U32(end, 0), 0x06054b50u);
  EXPECT_EQ(U16(end, 8), 0xFFFF);
  // The directory offset is masked as well, although a few megabytes would fit in 32 bits; readers
  // must take it from the ZIP64 record.
  EXPECT_EQ(U32(end, 16), 0xFFFFFFFFu);
  EXPECT_EQ(U32(data, data.size() - 42), 0x07064b50u);
  EXPECT_EQ(U32(data, data.size() - 98), 0x06064b50u);
  std::string out = PyList(td, path);
  EXPECT_NE(out.find("count 65536"), std::string::npos);
  EXPECT_NE(out.find("\nf65535 "), std::string::npos);
  int st = 0;
  // The status is that of wc, the last command in the pipe, so the number of lines is the real
  // check on bsdtar.
  std::string listed = RunCmd("bsdtar -tf " + path + " | wc -l", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(listed, "65536\n");
}

// A compressor whose output is a run of zeros of a given length, whatever it
// is fed: an entry of several GiB costs nothing (the sink makes it a hole).
quernpack::Compressor ZerosCompressor(uint64_t n) {
  class Z : public base::WriteCloser {
   public:
    Z(base::Writer* w, uint64_t n) : w_(w), n_(n) {}
    // Input is dropped but reported as consumed, so the entry counts as one uncompressed byte
    // after the single "x".
    base::IOResult Write(base::Bytes d) override { return {d.size(), std::nullopt}; }
    base::Status Close() override {
      // Blocks of 64 MiB are large enough for the sink to turn them into holes. An entry of 4 GiB
      // + 12345 takes 64 of them, and the remaining 12345 bytes are really written.
      std::vector<uint8_t> zeros(64 << 20);
      while (n_ > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(n_, zeros.size()));
        base::IOResult r = w_->Write(base::Bytes(zeros.data(), k));
        if (!r.ok()) return *r.err;
        n_ -= k;
      }
      return base::Ok();
    }

   private:
    base::Writer* w_;
    uint64_t n_;
  };
  // `n` is captured by value because the lambda outlives this call.
  return [n](base::Writer* w) -> base::Result<std::unique_ptr<base::WriteCloser>> {
    return std::unique_ptr<base::WriteCloser>(new Z(w, n));
  };
}

TEST(ZipWriter, Zip64ForLargeEntryAndOffsets) {
  TempDir td;
  std::string path = td / "large.zip";
  const uint64_t kBig = (uint64_t{1} << 32) + 12345;
  std::shared_ptr<FileHeader> big, after;
  {
    SparseFileSink sink(path);
    Writer w(&sink);
    w.RegisterCompressor(99, ZerosCompressor(kBig));
    big = Header("big", 99);
    auto s = w.CreateHeader(big);
    ASSERT_TRUE(s.ok());
    WriteAll(**s, "x");
    after = Header("after", quernpack::kStore);
    // Starting the next entry finishes the previous one, so the large member's zeros are written
    // during this call.
    s = w.CreateHeader(after);
    ASSERT_TRUE(s.ok());
    WriteAll(**s, "tail");
    // Until Close there is no ZIP64 block in Extra, so the local header was written without one.
    EXPECT_TRUE(big->Extra.empty());
    ASSERT_TRUE(w.Close().ok());
    EXPECT_EQ(big->CompressedSize, 0xFFFFFFFFu);
    // ZIP64 needs version 4.5 of the format, written as 45; the 32-bit size holds only the marker,
    // and the real value is in CompressedSize64.
    EXPECT_EQ(big->ReaderVersion, 45);
    EXPECT_EQ(big->CompressedSize64, kBig);
    // The central directory's ZIP64 block lengthens Extra after the fact.
    EXPECT_EQ(big->Extra.size(), 28u);
    EXPECT_EQ(after->Extra.size(), 28u);  // its offset is past 4 GiB
    // The descriptor is 24 bytes here instead of 16, because its two sizes take 8 bytes each.
    EXPECT_EQ(w.Dir()[1].Offset(), 30 + 3 + kBig + 24);
  }
  // Only "after" is extracted, as method 99 is known to this test's writer alone.
  std::string out = PyList(td, path, "after");
  EXPECT_NE(out.find("big 0 " + std::to_string(kBig) + " 1 "), std::string::npos) << out;
  EXPECT_NE(out.find("after " + std::to_string(30 + 3 + kBig + 24) + " 4 4 "), std::string::npos) << out;
  EXPECT_NE(out.find("data after " + Hex("tail")), std::string::npos) << out;
}

TEST(ZipWriter, Utf8Flag) {
  // The flag is expected for valid UTF-8 names with anything outside a plain set of characters;
  // tilde, backslash and tab count as outside although they are ASCII. A name that is not valid
  // UTF-8 does not get it, nor does one whose header says NonUTF8.
  struct Case {
    std::string name;
    bool nonUTF8;
    bool flag;
  } cases[] = {
      {"plain-name_0.pcap", false, false},
      {"caf\xc3\xa9", false, true},
      {"til~de", false, true},
      {"back\\slash", false, true},
      {"caf\xc3\xa9", true, false},
      {"bad\xff", false, false},
      {"tab\there", false, true},
  };
  for (const Case& c : cases) {
    StringSink sink;
    Writer w(&sink);
    auto fh = Header(c.name, quernpack::kStore);
    fh->NonUTF8 = c.nonUTF8;
    // Set beforehand to show that the writer clears the bit, not merely that it leaves it unset.
    if (c.nonUTF8) fh->Flags = 0x800;
    ASSERT_TRUE(w.CreateHeader(fh).ok());
    EXPECT_EQ((fh->Flags & 0x800) != 0, c.flag) << c.name;
  }
}

TEST(ZipWriter, Errors) {
  {
    StringSink sink;
    Writer w(&sink);
    auto fh = Header("a", quernpack::kStore);
    auto s1 = w.CreateHeader(fh);
    ASSERT_TRUE(s1.ok());
    // Headers are shared with the writer, which stores results in them, so using one object for
    // two entries is refused.
    auto dup = w.CreateHeader(fh);
    ASSERT_FALSE(dup.ok());
    EXPECT_TRUE(dup.error().Message().ends_with("invalid duplicate FileHeader"));
    auto s2 = w.CreateHeader(Header("b", quernpack::kStore));
    ASSERT_TRUE(s2.ok());
    // Creating "b" closed "a", so the older stream must refuse data that would otherwise land
    // inside the newer member.
    base::IOResult late = (*s1)->Write(base::AsBytes("x"));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.err->Message(), "zip: write to closed file");
    auto d = w.CreateHeader(Header("d/", quernpack::kDeflate));
    ASSERT_TRUE(d.ok());
    // An empty write to a directory is accepted; a single byte is an error.
    EXPECT_TRUE((*d)->Write(base::Bytes()).ok());
    base::IOResult wd = (*d)->Write(base::AsBytes("x"));
    ASSERT_FALSE(wd.ok());
    EXPECT_EQ(wd.err->Message(), "zip: write to directory");
    auto unk = w.CreateHeader(Header("u", 77));
    ASSERT_FALSE(unk.ok());
    EXPECT_EQ(unk.error().Message(), "zip: unsupported compression algorithm");
    // Those counted are "a", "b" and "d/"; neither the repeated header nor the unknown method
    // added an entry.
    EXPECT_EQ(w.Dir().size(), 3u);  // the failed one is left out
    // Name and extra lengths are 16-bit fields, so 65536 is the smallest length that fails.
    auto longName = w.CreateHeader(Header(std::string(65536, 'n'), quernpack::kStore));
    ASSERT_FALSE(longName.ok());
    EXPECT_EQ(longName.error().Message(), "zip: FileHeader.Name too long");
    auto longExtra = Header("e", quernpack::kStore);
    longExtra->Extra = std::string(65536, 'e');
    auto le = w.CreateHeader(longExtra);
    ASSERT_FALSE(le.ok());
    EXPECT_EQ(le.error().Message(), "zip: FileHeader.Extra too long");
    // The central directory keeps a comment's length in 16 bits as well.
    auto longComment = Header("c", quernpack::kStore);
    longComment->Comment = std::string(65536, 'c');
    auto lc = w.CreateHeader(longComment);
    ASSERT_FALSE(lc.ok());
    EXPECT_EQ(lc.error().Message(), "zip: entry comment longer than 65535 bytes");
    EXPECT_TRUE(lc.error().Is(base::ErrorKind::InvalidArgument));
  }
  {
    // A method bound on one writer is unknown to another.
    StringSink sink;
    // Both writers share a sink, which is harmless as neither archive is closed or read; only the
    // results of CreateHeader matter.
    Writer a(&sink), b(&sink);
    quernpack::ZstdEncoder enc;
    a.RegisterCompressor(quernpack::kZstd, enc.compressor());
    EXPECT_TRUE(a.CreateHeader(Header("x", quernpack::kZstd)).ok());
    auto r = b.CreateHeader(Header("x", quernpack::kZstd));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "zip: unsupported compression algorithm");
  }
  {
    // Output errors come back unchanged, at the latest from Close's flush.
    FailingSink sink;
    Writer w(&sink);
    auto s = w.CreateHeader(Header("a", quernpack::kStore));
    ASSERT_TRUE(s.ok());  // still buffered
    base::Status c = w.Close();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "disk on fire");
  }
}

TEST(ZipWriter, ModifiedTimeAndMode) {
  TempDir td;
  std::string path = td / "t.zip";
  using namespace std::chrono;
  // 2024-03-05 14:07:09 UTC
  quernpack::Time t = sys_days{year{2024} / 3 / 5} + hours{14} + minutes{7} + seconds{9};
  auto fh = Header("timed", quernpack::kStore);
  fh->Modified = t;
  fh->ModifiedZoneOffset = 3600;  // given in UTC+1: the MS-DOS fields read 15:07
  auto fh2 = Header("moded", quernpack::kStore);
  // This header gets its time through SetModTime, so no zone offset applies and Python shows 14:07
  // for it, against 15:07 for the other.
  fh2->SetModTime(t);
  fh2->SetMode(S_IFREG | 0444);
  {
    StringSink sink;
    Writer w(&sink);
    ASSERT_TRUE(w.CreateHeader(fh).ok());
    ASSERT_TRUE(w.CreateHeader(fh2).ok());
    ASSERT_TRUE(w.Close().ok());
    storetest::WriteFile(path, sink.s);
  }
  // A date packs the day, the month times 32 and the years since 1980 times 512. A time packs half
  // the seconds, the minutes times 32 and the hours times 2048; 9 / 2 is 4, which reads back as 8
  // seconds.
  EXPECT_EQ(fh->ModifiedDate, 5 + 3 * 32 + 44 * 512);
  EXPECT_EQ(fh->ModifiedTime, 9 / 2 + 7 * 32 + 15 * 2048);
  // The field is four bytes of tag and length, one flag byte and four bytes of seconds.
  ASSERT_EQ(fh->Extra.size(), 9u);
  EXPECT_EQ(fh->Extra.substr(0, 5), std::string("\x55\x54\x05\x00\x01", 5));
  uint32_t secs = U32(fh->Extra, 5);
  // The stored seconds are plain UTC: the zone offset shifts only the MS-DOS fields, and the odd
  // second survives here.
  EXPECT_EQ(secs, static_cast<uint32_t>(duration_cast<seconds>(t.time_since_epoch()).count()));
  EXPECT_EQ(fh2->ModTime(), t - seconds{1});  // two-second resolution
  EXPECT_EQ(fh2->Mode(), S_IFREG | 0444u);
  // The mode 0444 has no write bit, which is mirrored in the low attribute byte for readers that
  // know only MS-DOS attributes.
  EXPECT_EQ(fh2->ExternalAttrs & 0x01, 0x01u);  // MS-DOS read-only
  EXPECT_EQ(fh2->CreatorVersion >> 8, 3);
  std::string script = td / "t.py";
  storetest::WriteFile(script,
                       "import sys, zipfile\n"
                       "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                       "    print(i.filename, i.date_time, oct(i.external_attr >> 16))\n");
  std::string out = RunCmd("/usr/bin/python3 " + script + " " + path);
  EXPECT_EQ(out, "timed (2024, 3, 5, 15, 7, 8) 0o0\nmoded (2024, 3, 5, 14, 7, 8) 0o100444\n");
}

TEST(FileHeaderMode, Table) {
  // The creator decides how the attributes are read. For 3 and 19 the upper 16 bits are a Unix
  // mode, where 0x800 is the setuid bit. For 0, 11 and 14 the low bits count: 0x10 gives a
  // directory, 0x01 removes the write bits. Creator 7 yields no mode at all, though a trailing
  // slash in the name still makes a directory.
  struct Case {
    uint16_t creator;
    uint32_t attrs;
    std::string name;
    uint32_t want;
  } cases[] = {
      {3, (0x8000u | 0644) << 16, "f", S_IFREG | 0644},
      {3, (0x4000u | 0755) << 16, "d/", S_IFDIR | 0755},
      {3, (0xA000u | 0777) << 16, "l", S_IFLNK | 0777},
      {19, (0x8000u | 0600 | 0x800) << 16, "f", S_IFREG | S_ISUID | 0600},
      {0, 0x10, "d", S_IFDIR | 0777},
      {11, 0x01, "f", 0444},
      {14, 0, "f", 0666},
      {7, 0xFFFFFFFF, "f", 0},
      {7, 0, "d/", S_IFDIR},
  };
  for (const Case& c : cases) {
    FileHeader h;
    h.Name = c.name;
    // The creating system sits in the upper byte of the version field.
    h.CreatorVersion = static_cast<uint16_t>(c.creator << 8);
    h.ExternalAttrs = c.attrs;
    EXPECT_EQ(h.Mode(), c.want) << c.creator << " " << c.name;
  }
  FileHeader d;
  d.SetMode(S_IFDIR | 0755);
  // SetMode fills both halves: the Unix mode above, and the MS-DOS directory bit below.
  EXPECT_EQ(d.ExternalAttrs, ((0x4000u | 0755) << 16) | 0x10);
}

TEST(Compressors, PooledDeflateRefusesWritesAfterClose) {
  StringSink sink;
  auto c = quernpack::GlobalCompressor(quernpack::kDeflate);
  ASSERT_TRUE(c);
  auto w = c(&sink);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write(base::AsBytes("some text some text")).ok());
  ASSERT_TRUE((*w)->Close().ok());
  base::IOResult late = (*w)->Write(base::AsBytes("x"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.err->Message(), "Write after Close");
  // The pooled inflater reads it back and refuses reads after close.
  base::StringReader src(sink.s);
  auto r = quernpack::GlobalDecompressor(quernpack::kDeflate)(&src);
  std::string got;
  // The text has 19 bytes, so a 5-byte buffer needs at least four reads and the inflater must keep
  // its state between them.
  uint8_t buf[5];
  for (;;) {
    base::IOResult rr = r->Read(base::MutableBytes(buf, sizeof buf));
    // Bytes are appended before the error is examined, since a read may return both.
    got.append(reinterpret_cast<char*>(buf), rr.n);
    if (!rr.ok()) {
      EXPECT_TRUE(rr.err->Is(base::ErrorKind::EndOfStream)) << rr.err->Message();
      break;
    }
  }
  EXPECT_EQ(got, "some text some text");
  ASSERT_TRUE(r->Close().ok());
  // After Close the reader gives its own error, so a closed stream can't be mistaken for one that
  // has ended.
  base::IOResult rr = r->Read(base::MutableBytes(buf, sizeof buf));
  ASSERT_FALSE(rr.ok());
  EXPECT_EQ(rr.err->Message(), "Read after Close");
}

TEST(Compressors, ZstdReaderFlagsTruncatedFrames) {
  StringSink sink;
  quernpack::ZstdEncoder enc;
  auto w = enc.compressor()(&sink);
  ASSERT_TRUE(w.ok());
  std::string data;
  for (int i = 0; i < 200000; i++) data.push_back(static_cast<char>(i * 31 % 251));
  ASSERT_TRUE((*w)->Write(base::AsBytes(data)).ok());
  ASSERT_TRUE((*w)->Close().ok());
  // The frame is tried whole, three bytes short and empty. Empty input counts as truncated too, so
  // a missing member is not taken for one without data.
  for (size_t cut : {sink.s.size(), sink.s.size() - 3, size_t{0}}) {
    base::StringReader src(sink.s.substr(0, cut));
    auto r = quernpack::NewZstdReader(&src);
    std::string got;
    std::vector<uint8_t> buf(7777);
    std::optional<base::Error> err;
    for (;;) {
      base::IOResult rr = r->Read(base::MutableBytes(buf));
      got.append(reinterpret_cast<char*>(buf.data()), rr.n);
      if (!rr.ok()) {
        err = rr.err;
        break;
      }
    }
    if (cut == sink.s.size()) {
      EXPECT_TRUE(err->Is(base::ErrorKind::EndOfStream)) << err->Message();
      EXPECT_EQ(got, data);
    } else {
      EXPECT_TRUE(err->Is(base::ErrorKind::UnexpectedEnd)) << cut << ": " << err->Message();
    }
  }
}

}  // namespace

// Members compressed apart (in pieces, on other threads) and written with
// CreatePrecompressed must give the very archive the streaming path gives,
// for members across several Zstandard blocks and windows as well.
TEST(ZipWriter, PrecompressedMembersEqualStreamedOnes) {
  // A fixed seed makes the data repeatable, and the pieces are generated once so that both builds
  // get identical input.
  std::mt19937 rng(5);
  std::vector<std::vector<std::string>> members;
  // Size 0 produces no pieces at all, so the streaming path makes no Write for that member and
  // must still match.
  for (size_t size : {size_t{0}, size_t{24}, size_t{7000}, size_t{300000}, size_t{3u << 20}}) {
    std::vector<std::string> pieces;
    size_t left = size;
    while (left > 0) {
      size_t n = std::min<size_t>(left, 1 + rng() % 70000);
      std::string p(n, '\0');
      // In each run of 97 bytes the first 60 are repeating letters and the other 37 random, so the
      // encoder meets both matches and data it can hardly shrink.
      for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(i % 97 < 60 ? 'a' + i % 13 : rng());
      pieces.push_back(std::move(p));
      left -= n;
    }
    members.push_back(std::move(pieces));
  }
  auto build = [&](bool precompressed) {
    StringSink sink;
    Writer w(&sink);
    quernpack::ZstdEncoder enc;
    quernpack::ZstdFrameEncoder frames;
    w.RegisterCompressor(quernpack::kZstd, enc.compressor());
    for (size_t m = 0; m < members.size(); m++) {
      auto fh = Header("m" + std::to_string(m) + ".pcap", quernpack::kZstd);
      uint64_t size = 0;
      for (const std::string& p : members[m]) size += p.size();
      if (precompressed) {
        // These are views into `members`, which must stay unchanged until Compress returns.
        std::vector<base::Bytes> in;
        for (const std::string& p : members[m]) in.push_back(base::AsBytes(p));
        std::vector<uint8_t> frame;
        uint32_t crc = 0;
        EXPECT_TRUE(frames.Compress(in, &frame, &crc).ok());
        // The writer sees only compressed bytes on this path, so the CRC and the uncompressed size
        // have to be supplied.
        auto s = w.CreatePrecompressed(fh, crc, size);
        EXPECT_TRUE(s.ok());
        EXPECT_EQ((*s)->Write(base::Bytes(frame.data(), frame.size())).n, frame.size());
      } else {
        // The size is announced before the entry starts. The frame encoder gets its whole input at
        // once, whereas a streaming one would otherwise learn the length only at the end.
        enc.PledgeNextSize(size);
        auto s = w.CreateHeader(fh);
        EXPECT_TRUE(s.ok());
        for (const std::string& p : members[m]) WriteAll(**s, p);
      }
    }
    EXPECT_TRUE(w.Close().ok());
    return sink.s;
  };
  std::string streamed = build(false);
  std::string precompressed = build(true);
  EXPECT_EQ(streamed.size(), precompressed.size());
  // A plain truth test, because EXPECT_EQ would print both archives on a mismatch.
  EXPECT_TRUE(streamed == precompressed);
}
