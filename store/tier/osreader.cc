#include "tier/osreader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/byteorder.h"
#include "base/context.h"
#include "base/files.h"
#include "base/io.h"
#include "base/path.h"
#include "base/plainlog.h"
#include "quernpack/zip.h"
#include "quernpack/zstd.h"
#include "tier/archivenames.h"
#include "vfs/file.h"
#include "vfs/pcapformat.h"

namespace tier {

namespace {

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

// The object key of an archive from its path below the root's indexes.
std::string KeyFromLocalPath(const std::string& root, const std::string& file) {
  const std::string indexes = localUidRoot(root) + "/";
  return file.rfind(indexes, 0) == 0 ? file.substr(indexes.size()) : file;
}

// What the checks below found lately. An uploaded archive does not change,
// so the stream of a download takes what its size found moments before
// rather than asking the store again. Bounded: once full, all of it goes.
class MemberVerdicts {
 public:
  std::optional<bool> Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = held_.find(key);
    if (it == held_.end()) return std::nullopt;
    return it->second;
  }
  void Keep(const std::string& key, bool held) {
    std::lock_guard<std::mutex> lock(mu_);
    if (held_.size() >= kMost) held_.clear();
    held_[key] = held;
  }

 private:
  static constexpr size_t kMost = 16384;
  std::mutex mu_;
  std::unordered_map<std::string, bool> held_;
};

MemberVerdicts& Verdicts() {
  static MemberVerdicts v;
  return v;
}

// Whether the archive holds the member `loc` names (see FindMembers); an
// error when the store could not tell.
base::Result<bool> MemberHeld(const base::Context& ctx, const objectstore::ObjectStore& store,
                              const std::string& key, const indexer::ZIPLocation& loc) {
  // Every member begins with its own PCAP header.
  if (loc.UncompressedLength < static_cast<int64_t>(vfs::kPCAPHeaderSize)) return false;
  auto r = store.ReadRange(ctx, key, loc.Offset + loc.CompressedLength, quernpack::kDataDescriptorLen);
  if (!r.ok()) {
    // A range that begins past the object's end.
    if (r.error().Is(base::ErrorKind::InvalidArgument)) return false;
    return r.error();
  }
  uint8_t d[quernpack::kDataDescriptorLen];
  base::IOResult got = base::ReadFull(**r, base::MutableBytes(d, sizeof d));
  (void)(*r)->Close();
  if (got.n < sizeof d) {
    const bool atEnd = got.ok() || got.err->Is(base::ErrorKind::EndOfStream) ||
                       got.err->Is(base::ErrorKind::UnexpectedEnd);
    if (!atEnd) return *got.err;
    return false;
  }
  return base::Le32(d) == quernpack::kDataDescriptorSignature && base::Le32(d + 8) == loc.CompressedLength &&
         base::Le32(d + 12) == loc.UncompressedLength;
}

// A member's compressed bytes, in a file of the system's temporary
// directory that has no name: it is gone once closed, however the process
// ends, so no answer leaves anything behind.
class MemberFile : public objectstore::WriterAt, public base::Writer {
 public:
  static base::Result<std::unique_ptr<MemberFile>> Create() {
    auto fd = base::CreateUnnamedTemporary();
    if (!fd.ok()) return fd.error();
    return std::unique_ptr<MemberFile>(new MemberFile(*fd));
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

ArchiveReader::ArchiveReader(std::string uid, std::vector<OStoreIndex> indexers, std::string root,
                             base::Context ctx, Steps steps)
    : uid_(std::move(uid)),
      indexers_(std::move(indexers)),
      root_(std::move(root)),
      ctx_(std::move(ctx)),
      steps_(std::move(steps)) {}

ArchiveReader::~ArchiveReader() { CloseMember(); }

base::Status ArchiveReader::Close() {
  CloseMember();
  next_ = records_.size();
  return base::Ok();
}

std::vector<MemberRecord> FindMembers(const std::string& uid, const std::vector<OStoreIndex>& indexers,
                                      const std::string& root, std::optional<base::Error>* leftOut,
                                      const base::Context& ctx, const Steps& steps) {
  struct Found {
    const OStoreIndex* ix;
    std::vector<indexer::ZIPLocation> locations;
    std::vector<char> held;
  };
  std::vector<Found> found;
  for (const OStoreIndex& ix : indexers) {
    // An index whose sensor has no store cannot be fetched from.
    if (!ix.idx || !ix.ostore) continue;
    indexer::ZIPFindResult f = ix.idx->FindUID(uid);
    if (f.err) base::PlainPrintf("Failed to search index {}: {}", ix.idx->String(), *f.err);
    if (f.locations.empty()) continue;
    base::PlainPrintf("index: {}. matches: {}", ix.idx->String(), f.locations.size());
    std::vector<char> held(f.locations.size(), 1);
    found.push_back(Found{&ix, std::move(f.locations), std::move(held)});
  }
  // The records not checked lately, each with what names it among the
  // verdicts kept.
  struct Ask {
    Found* f;
    size_t i;
    std::string seen;
  };
  std::vector<Ask> ask;
  for (Found& f : found) {
    for (size_t i = 0; i < f.locations.size(); ++i) {
      const indexer::ZIPLocation& l = f.locations[i];
      std::string seen = fmt::format("{} {} {} {} {}", f.ix->ostore->String(), l.File, l.Offset,
                                     l.CompressedLength, l.UncompressedLength);
      if (auto known = Verdicts().Find(seen)) {
        f.held[i] = *known;
      } else {
        ask.push_back(Ask{&f, i, std::move(seen)});
      }
    }
  }
  auto check = [&root, &ctx](const Ask& a) {
    // Its request has gone: the record is kept, and nothing asked.
    if (ctx.Done()) return;
    const indexer::ZIPLocation& l = a.f->locations[a.i];
    auto ok = MemberHeld(ctx, *a.f->ix->ostore, KeyFromLocalPath(root, l.File), l);
    if (!ok.ok()) {
      base::PlainPrintf("Failed to check the member at {} of {}: {}", l.Offset, l.File, ok.error());
      return;
    }
    a.f->held[a.i] = *ok;
    Verdicts().Keep(a.seen, *ok);
  };
  // Each check is a request to a store: they go out side by side as far as
  // `steps` has threads for them.
  if (ask.size() == 1 || (!steps && !ask.empty())) {
    for (const Ask& a : ask) check(a);
  } else if (ask.size() > 1) {
    steps(ask.size(), [&check, &ask](size_t i) { check(ask[i]); });
  }
  std::vector<MemberRecord> out;
  for (Found& f : found) {
    size_t left = 0;
    for (size_t i = 0; i < f.locations.size(); ++i) {
      if (!f.held[i]) {
        ++left;
        continue;
      }
      // Each member comes through the store of the index that names it.
      out.push_back(MemberRecord{std::move(f.locations[i]), f.ix->ostore});
    }
    if (left > 0) {
      base::PlainPrintf("Index {} names bytes its archive does not hold; {} of {} matches left out",
                        f.ix->idx->String(), left, f.locations.size());
      if (leftOut && !*leftOut) {
        *leftOut = base::Errorf("the index {} names members that its archive does not hold",
                                f.ix->idx->String());
      }
    }
  }
  return out;
}

int64_t StreamSize(const std::vector<MemberRecord>& members) {
  constexpr int64_t kHeader = vfs::kPCAPHeaderSize;
  int64_t sum = 0;
  for (const MemberRecord& m : members) sum += m.loc.UncompressedLength - kHeader;
  return sum > 0 ? sum + kHeader : sum;
}

base::Status ArchiveReader::FindRecords() {
  records_ = FindMembers(uid_, indexers_, root_, &leftOut_, ctx_, steps_);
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
  const std::string key = KeyFromLocalPath(root_, rec.loc.File);
  std::optional<base::Error> last;
  std::unique_ptr<MemberFile> file;
  for (int k = 0; k < 3; k++) {
    last.reset();
    auto f = MemberFile::Create();
    if (!f.ok()) {
      last = base::Wrap(f.error(), "Failed to write pcap buffer");
    } else {
      base::IOResult r = rec.store->ReadRangeInto(ctx_, key, rec.loc.Offset, rec.loc.CompressedLength, **f);
      if (!r.ok()) {
        last = base::Errorf("Failed to read range: {}", *r.err);
      } else {
        base::PlainPrintf("Wrote {} bytes to {}", r.n, MemberName(next_));
        file = std::move(*f);
      }
    }
    // Its request has gone, or the wait before the next try ended with it.
    if (!last || ctx_.Done()) break;
    base::PlainPrintf("Retrying download: {}", *last);
    if (ctx_.WaitFor(std::chrono::seconds(k))) break;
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
  const std::string& header = vfs::PCAPGlobalHeader();
  size_t n = std::min(buf.size(), header.size() - headerAt_);
  std::memcpy(buf.data(), header.data() + headerAt_, n);
  headerAt_ += n;
  while (n < buf.size()) {
    if (!dec_) {
      if (next_ >= records_.size()) return {n, leftOut_ ? *leftOut_ : base::EndOfStream()};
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

}  // namespace tier
