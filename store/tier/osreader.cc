#include "tier/osreader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/plainlog.h"
#include "base/taskgroup.h"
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
    size_t done = 0;
    while (done < d.size()) {
      ssize_t n = ::pwrite(fd_, d.data() + done, d.size() - done, offset + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, base::SysError("write temporary file", errno)};
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }
  base::IOResult Write(base::Bytes d) override {
    size_t done = 0;
    while (done < d.size()) {
      ssize_t n = ::write(fd_, d.data() + done, d.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, base::SysError("write temporary file", errno)};
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }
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

// The members downloaded whole and not yet taken by the writer task. The
// download task hands a member over as soon as it is complete, so the
// writer task opens it at once instead of looking again later.
class Arrivals {
 public:
  explicit Arrivals(size_t n) : files_(n) {}
  void Put(size_t i, std::unique_ptr<MemberFile> f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      files_[i] = std::move(f);
    }
    cv_.notify_all();
  }
  // None when `ctx` ended first.
  std::unique_ptr<MemberFile> Take(size_t i, const base::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait(lock, ctx.StopToken(), [&] { return files_[i] != nullptr; })) return nullptr;
    return std::move(files_[i]);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<MemberFile>> files_;
};

}  // namespace

base::Result<std::unique_ptr<base::ReadCloser>> magicDecomp(base::Reader* in) {
  auto p = std::make_unique<PeekReader>(in);
  BASE_RETURN_IF_ERROR(p->Peek(4));
  bool zstd = std::memcmp(p->data(), "\x28\xb5\x2f\xfd", 4) == 0;
  return std::unique_ptr<base::ReadCloser>(new Decoder(std::move(p), zstd));
}

base::IOResult OSFinderReader::WriteTo(base::Writer& out) {
  std::vector<MemberRecord> records;
  for (const OStoreIndex& ix : indexers_) {
    // An index whose sensor has no store cannot be fetched from.
    if (!ix.idx || !ix.ostore) continue;
    indexer::ZIPFindResult found = ix.idx->FindUID(uid_);
    if (found.err) {
      return {0, base::Wrapf(*found.err, "Failed to search index {}: {}", ix.idx->String(), *found.err)};
    }
    if (found.locations.empty()) continue;
    base::PlainPrintf("index: {}. matches: {}", ix.idx->String(), found.locations.size());
    // Each member comes through the store of the index that names it.
    for (auto& l : found.locations) records.push_back(MemberRecord{std::move(l), ix.ostore});
  }
  base::IOResult h = out.Write(base::Bytes(kPcapHeader, sizeof kPcapHeader));
  if (!h.ok()) return {0, h.err};
  base::IOResult r = WriteZIPOffsets(out, records, root_);
  return {r.n + 24, r.err};
}

base::IOResult WriteZIPOffsets(base::Writer& out, const std::vector<MemberRecord>& records,
                               const std::string& root) {
  std::string indexes = base::JoinPaths(root, "indexes") + "/";
  size_t written = 0;
  base::Status st;
  Arrivals arrivals(records.size());
  {
    base::TaskGroup g(base::Context::Background());
    const base::Context& ctx = g.context();
    for (size_t i = 0; i < records.size(); i++) {
      g.Start([&, i]() -> base::Status {
        const MemberRecord& rec = records[i];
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
            base::IOResult r = rec.store->ReadRangeInto(ctx, key, rec.loc.Offset, rec.loc.CompressedLength, **f);
            if (!r.ok()) {
              last = base::Errorf("Failed to read range: {}", *r.err);
            } else {
              base::PlainPrintf("Wrote {} bytes to {}", r.n, MemberName(i));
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
        arrivals.Put(i, std::move(file));
        return base::Ok();
      });
    }
    g.Start([&]() -> base::Status {
      for (size_t i = 0; i < records.size(); i++) {
        // A failed download hands nothing over: it cancels the group, which
        // ends the wait with the cancellation while the download's error
        // stays the answer's.
        std::unique_ptr<MemberFile> member = arrivals.Take(i, ctx);
        if (!member) return *ctx.Err();
        auto o = member->Reader(MemberName(i));
        if (!o.ok()) return base::Wrap(o.error(), "Failed to decompress segment");
        std::unique_ptr<vfs::FdReadSeekCloser> f = std::move(*o);
        base::PlainPrintf("Reading segment: {}", MemberName(i));
        auto dec = magicDecomp(f.get());
        if (!dec.ok()) return base::Wrap(dec.error(), "Failed to decompress segment");
        uint8_t hdr[24];
        base::IOResult hr = base::ReadFull(**dec, base::MutableBytes(hdr, sizeof hdr));
        if (!hr.ok()) return base::Wrap(*hr.err, "Failed to decompress segment");
        struct Counting : base::Writer {
          base::Writer* w;
          size_t* n;
          base::IOResult Write(base::Bytes d) override {
            base::IOResult r = w->Write(d);
            *n += r.n;
            return r;
          }
        } cw;
        cw.w = &out;
        cw.n = &written;
        base::IOResult c = base::Copy(cw, **dec);
        (void)(*dec)->Close();
        (void)f->Close();
        if (!c.ok()) return base::Wrap(*c.err, "Failed to decompress segment");
      }
      return base::Ok();
    });
    st = g.Wait();
  }
  if (!st.ok()) return {written, st.error()};
  return {written, std::nullopt};
}

}  // namespace ostore
