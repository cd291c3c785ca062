#include "tier/osreader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/io.h"
#include "base/path.h"
#include "base/plainlog.h"
#include "quernpack/zip.h"
#include "quernpack/zstd.h"
#include "vfs/file.h"

namespace ostore {

namespace {

constexpr uint8_t kPcapHeader[24] = {0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};

// A 4096-byte read buffer whose first bytes can be looked at first.
class PeekReader : public base::Reader {
 public:
  explicit PeekReader(base::Reader* r) : r_(r) {}
  base::Status Peek(size_t n) {
    while (len_ < n) {
      base::IOResult res = r_->Read(base::MutableBytes(buf_ + len_, sizeof buf_ - len_));
      len_ += res.n;
      if (!res.ok()) {
        if (len_ >= n) {
          err_ = res.err;
          break;
        }
        return res.err->Is(base::ErrorKind::EndOfStream) && len_ > 0 ? base::UnexpectedEnd() : *res.err;
      }
    }
    return base::Ok();
  }
  const uint8_t* data() const { return buf_ + pos_; }
  base::IOResult Read(base::MutableBytes b) override {
    if (pos_ < len_) {
      size_t n = std::min(b.size(), len_ - pos_);
      std::memcpy(b.data(), buf_ + pos_, n);
      pos_ += n;
      return {n, std::nullopt};
    }
    if (err_) return {0, err_};
    return r_->Read(b);
  }

 private:
  base::Reader* r_;
  uint8_t buf_[4096];
  size_t len_ = 0, pos_ = 0;
  std::optional<base::Error> err_;
};

class Decoder : public base::ReadCloser {
 public:
  Decoder(std::unique_ptr<PeekReader> p, bool zstd) : p_(std::move(p)) {
    if (zstd) d_ = quernpack::NewZstdReader(p_.get());
    else d_ = quernpack::GlobalDecompressor(quernpack::kDeflate)(p_.get());
  }
  base::IOResult Read(base::MutableBytes b) override { return d_->Read(b); }
  base::Status Close() override { return d_->Close(); }

 private:
  std::unique_ptr<PeekReader> p_;
  std::unique_ptr<base::ReadCloser> d_;
};

std::string MemberName(size_t i) { return fmt::format("segment_{:03d}.pcap", i); }

// A member's compressed bytes, in a file of the system's temporary
// directory that has no name: it is gone once closed, however the process
// ends, so no answer leaves anything behind.
class MemberFile : public objectstore::WriterAt, public base::Writer {
 public:
  static base::Result<std::unique_ptr<MemberFile>> Create() {
    const char* t = ::getenv("TMPDIR");
    std::string dir = t && *t ? t : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A file system without unnamed files: the name goes right after
      // the file is made.
      std::string tmpl = dir + "/pcapXXXXXX";
      fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd < 0) return base::SysError("create temporary file in " + dir, errno);
      ::unlink(tmpl.c_str());
    }
    return std::unique_ptr<MemberFile>(new MemberFile(fd));
  }
  ~MemberFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  MemberFile(const MemberFile&) = delete;
  MemberFile& operator=(const MemberFile&) = delete;

  base::IOResult WriteAt(base::Bytes d, int64_t offset) override {
    return base::WriteFdAt(fd_, d, offset, "temporary file");
  }
  base::IOResult Write(base::Bytes d) override { return base::WriteFd(fd_, d, "temporary file"); }
  // The file for reading from its start; this object no longer holds it.
  base::Result<std::unique_ptr<vfs::FdReadSeekCloser>> Reader(const std::string& name) {
    auto r = std::make_unique<vfs::FdReadSeekCloser>(fd_, name);
    fd_ = -1;
    auto pos = r->Seek(0, SEEK_SET);
    if (!pos.ok()) return pos.error();
    return r;
  }

 private:
  explicit MemberFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<base::ReadCloser>> magicDecomp(base::Reader* in) {
  auto p = std::make_unique<PeekReader>(in);
  BASE_RETURN_IF_ERROR(p->Peek(4));
  bool zstd = std::memcmp(p->data(), "\x28\xb5\x2f\xfd", 4) == 0;
  return std::unique_ptr<base::ReadCloser>(new Decoder(std::move(p), zstd));
}

ArchiveReader::ArchiveReader(std::string uid, std::vector<OStoreIndex> indexers, std::string root)
    : uid_(std::move(uid)), indexers_(std::move(indexers)), root_(std::move(root)) {}

ArchiveReader::~ArchiveReader() { CloseMember(); }

base::Status ArchiveReader::Close() {
  CloseMember();
  next_ = records_.size();
  return base::Ok();
}

base::Status ArchiveReader::FindRecords() {
  for (const OStoreIndex& ix : indexers_) {
    // An index whose sensor has no store cannot be fetched from.
    if (!ix.idx || !ix.ostore) continue;
    indexer::ZIPFindResult found = ix.idx->FindUID(uid_);
    if (found.err) return base::Wrapf(*found.err, "Failed to search index {}: {}", ix.idx->String(), *found.err);
    if (found.locations.empty()) continue;
    base::PlainPrintf("index: {}. matches: {}", ix.idx->String(), found.locations.size());
    // Each member comes through the store of the index that names it.
    for (auto& l : found.locations) records_.push_back(MemberRecord{std::move(l), ix.ostore});
  }
  return base::Ok();
}

void ArchiveReader::CloseMember() {
  if (dec_) (void)dec_->Close();
  if (file_) (void)file_->Close();
  dec_.reset();
  file_.reset();
}

// Fetches the next member, with a retry or two, and opens its decoder past
// its own PCAP header.
base::Status ArchiveReader::OpenMember() {
  const MemberRecord& rec = records_[next_];
  std::string indexes = base::JoinPaths(root_, "indexes") + "/";
  std::string key = rec.loc.File;
  if (key.rfind(indexes, 0) == 0) key.erase(0, indexes.size());
  std::optional<base::Error> last;
  std::unique_ptr<MemberFile> file;
  for (int k = 0; k < 3; k++) {
    last.reset();
    auto f = MemberFile::Create();
    if (!f.ok()) {
      last = base::Wrap(f.error(), "Failed to write pcap buffer");
    } else {
      base::IOResult r = rec.store->ReadRangeInto(base::Context::Background(), key, rec.loc.Offset,
                                                  rec.loc.CompressedLength, **f);
      if (!r.ok()) {
        last = base::Errorf("Failed to read range: {}", *r.err);
      } else {
        base::PlainPrintf("Wrote {} bytes to {}", r.n, MemberName(next_));
        file = std::move(*f);
      }
    }
    if (!last) break;
    base::PlainPrintf("Retrying download: {}", *last);
    std::this_thread::sleep_for(std::chrono::seconds(k));
  }
  if (last) {
    base::PlainPrintf("Download failed: {}", *last);
    return *last;
  }
  auto o = file->Reader(MemberName(next_));
  if (!o.ok()) return base::Wrap(o.error(), "Failed to decompress segment");
  file_ = std::move(*o);
  base::PlainPrintf("Reading segment: {}", MemberName(next_));
  auto dec = magicDecomp(file_.get());
  if (!dec.ok()) return base::Wrap(dec.error(), "Failed to decompress segment");
  dec_ = std::move(*dec);
  uint8_t hdr[24];
  base::IOResult hr = base::ReadFull(*dec_, base::MutableBytes(hdr, sizeof hdr));
  if (!hr.ok()) return base::Wrap(*hr.err, "Failed to decompress segment");
  return base::Ok();
}

base::IOResult ArchiveReader::Read(base::MutableBytes buf) {
  if (!started_) {
    started_ = true;
    if (base::Status st = FindRecords(); !st.ok()) failed_ = st.error();
  }
  // A failed search gives no header either.
  if (failed_) return {0, failed_};
  size_t n = std::min(buf.size(), sizeof kPcapHeader - headerAt_);
  std::memcpy(buf.data(), kPcapHeader + headerAt_, n);
  headerAt_ += n;
  while (n < buf.size()) {
    if (!dec_) {
      if (next_ >= records_.size()) return {n, base::EndOfStream()};
      // What it has goes first, before the wait for the next fetch.
      if (n > 0) return {n, std::nullopt};
      if (base::Status st = OpenMember(); !st.ok()) {
        CloseMember();
        next_ = records_.size();
        failed_ = st.error();
        return {n, failed_};
      }
    }
    base::IOResult r = dec_->Read(buf.subspan(n));
    n += r.n;
    if (!r.ok()) {
      if (!r.err->Is(base::ErrorKind::EndOfStream)) {
        failed_ = base::Wrap(*r.err, "Failed to decompress segment");
        return {n, failed_};
      }
      CloseMember();
      next_++;
    } else if (r.n == 0) {
      break;
    }
  }
  return {n, std::nullopt};
}

base::IOResult OSFinderReader::WriteTo(base::Writer& out) { return base::Copy(out, reader_); }

}  // namespace ostore
