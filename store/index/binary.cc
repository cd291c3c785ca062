#include "index/binary.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/byteorder.h"
#include "base/log.h"
#include "base/mmapfile.h"
#include "base/path.h"

namespace indexer {

namespace {

constexpr size_t kStreamReadBuffer = 16 << 20;
constexpr size_t kOptimizeWriteBuffer = 8 << 20;


std::string_view FieldView(const UIDField& f) {
  return std::string_view(reinterpret_cast<const char*>(f.data()), f.size());
}

// Does the record's whole 32-byte field equal the padded UID?
bool Matches(const IndexLocation& loc, const UIDField& padded) { return loc.UID == padded; }

bool InRange(const IndexLocation& loc, std::string_view start, std::string_view end) {
  std::string_view f = FieldView(loc.UID);
  return f.compare(start) >= 0 && f.compare(end) <= 0;
}

thread_local uint64_t sortedRecordReads = 0;

}  // namespace

bool IsPadding(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

namespace {

// Reads a streaming index record by record through a large buffer.
class RecordStream {
 public:
  static base::Result<RecordStream> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Wrap(base::SysError("open " + path, errno), "Error opening index");
    struct stat st {};
    size_t want = kStreamReadBuffer;
    if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
      // Small indexes need no 16 MiB buffer; the file may still grow, so
      // leave room for a few more records.
      want = std::min(kStreamReadBuffer, static_cast<size_t>(st.st_size) + 64 * kRecordSize);
    }
    return RecordStream(fd, path, want);
  }
  RecordStream(RecordStream&& o) noexcept
      : fd_(o.fd_), path_(std::move(o.path_)), buf_(std::move(o.buf_)), pos_(o.pos_), end_(o.end_) {
    o.fd_ = -1;
  }
  ~RecordStream() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Success with a record, EndOfStream at a record boundary, UnexpectedEnd
  // inside a record, "Failed to read: ..." otherwise.
  base::Status Next(IndexLocation* loc) {
    if (end_ - pos_ < kRecordSize) {
      size_t have = end_ - pos_;
      std::memmove(buf_.data(), buf_.data() + pos_, have);
      pos_ = 0;
      end_ = have;
      while (end_ < kRecordSize) {
        ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::Wrap(base::SysError("read " + path_, errno), "Failed to read");
        }
        if (n == 0) break;
        end_ += static_cast<size_t>(n);
      }
      if (end_ == 0) return base::EndOfStream();
      if (end_ < kRecordSize) return IsPadding(buf_.data(), end_) ? base::EndOfStream() : base::UnexpectedEnd();
    }
    if (IsPadding(buf_.data() + pos_, kRecordSize)) return base::EndOfStream();
    DecodeRecord(buf_.data() + pos_, loc);
    pos_ += kRecordSize;
    return base::Ok();
  }

 private:
  RecordStream(int fd, std::string path, size_t size)
      : fd_(fd), path_(std::move(path)), buf_(std::max(size, kRecordSize * 64)) {}
  int fd_;
  std::string path_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace

void DecodeRecord(const uint8_t* rec, IndexLocation* loc) {
  std::memcpy(loc->UID.data(), rec, kUIDSize);
  loc->Segment = 0;
  loc->Offset = base::Le32(rec + 32);
  loc->Length = base::Le32(rec + 36);
}

bool EncodeRecord(std::string_view uid, int64_t offset, int64_t length, uint8_t* rec) {
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  if (offset < 0 || length < 0 || offset > kMax || length > kMax) return false;
  std::memset(rec, 0, kUIDSize);
  std::memcpy(rec, uid.data(), std::min(uid.size(), kUIDSize));
  base::PutLe32(rec + 32, static_cast<uint32_t>(offset));
  base::PutLe32(rec + 36, static_cast<uint32_t>(length));
  return true;
}

// ---- factories

bool BinaryIndexFactory::CanRead(const std::string& path) const {
  if (path.ends_with("daily.index.optimized")) return false;
  return path.ends_with(".index.optimized") || path.ends_with(".index");
}

base::Result<std::unique_ptr<Reader>> BinaryIndexFactory::GetReader(const std::string& path) {
  if (path.ends_with(".index.optimized")) {
    auto r = BinarySortedIndexReader::Open(path);
    if (!r.ok()) return r.error();
    return std::unique_ptr<Reader>(std::move(*r));
  }
  auto r = BinaryIndexReader::Open(path);
  if (!r.ok()) return r.error();
  return std::unique_ptr<Reader>(std::move(*r));
}

base::Result<std::unique_ptr<Writer>> BinaryIndexFactory::GetWriter(const std::string& path) {
  auto w = NewBinaryIndexWriter(path, writerBufSize_.load());
  if (!w.ok()) return w.error();
  return std::unique_ptr<Writer>(std::move(*w));
}

base::Result<std::unique_ptr<Writer>> DioBinaryIndexFactory::GetWriter(const std::string& path) {
  auto w = NewDioBinaryIndexWriter(path, writerBufSize_.load());
  if (!w.ok()) return w.error();
  return std::unique_ptr<Writer>(std::move(*w));
}

// ---- writers

BinaryIndexWriter::BinaryIndexWriter(int fd, const std::string& path, int64_t bufferSize,
                                     bool directIO)
    : fd_(fd),
      out_(std::make_unique<vfs::FdWriteCloser>(fd, path), std::vector<std::string>{"index"}),
      bytesWritten_({"index"}),
      prealloc_(fd, path, std::max<uint64_t>(256 << 10, bufferSize > 0 ? static_cast<uint64_t>(bufferSize) : 4096)) {
  if (directIO) {
    df_ = std::make_unique<vfs::DirectIOWriter>(fd, path, bufferSize, vfs::DirectIOWriter::ZeroPad,
                                            [this](size_t n) { bytesWritten_.Add(n); });
  } else {
    bw_.emplace(&out_, bufferSize);
  }
  counts_.assign(BufferSize() / kRecordSize + 2, 0);
}

BinaryIndexWriter::~BinaryIndexWriter() {
  if (!closed_) (void)Close();
}

base::Result<std::unique_ptr<BinaryIndexWriter>> BinaryIndexWriter::Create(const std::string& path,
                                                                           int64_t bufferSize,
                                                                           bool directIO) {
  // Exclusive: an index that exists already belongs to another segment run
  // and is never truncated.
  int fd;
  if (directIO) {
    auto d = vfs::CreateDirectIOFile(path, bufferSize);
    if (!d.ok()) return base::Wrap(d.error(), "Failed to open index");
    fd = *d;
  } else {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return base::Wrap(base::SysError("open " + path, errno), "Failed to open index");
  }
  // Held for as long as the file is open, so that the janitor and the
  // finders know the index is still being written whatever happens to its
  // marker; the lock goes with the descriptor, also when the process dies.
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  (void)::fcntl(fd, F_OFD_SETLK, &l);
  return std::unique_ptr<BinaryIndexWriter>(new BinaryIndexWriter(fd, path, bufferSize, directIO));
}

base::Result<std::unique_ptr<BinaryIndexWriter>> NewBinaryIndexWriter(const std::string& path,
                                                                      int64_t bufferSize) {
  return BinaryIndexWriter::Create(path, bufferSize, false);
}

base::Result<std::unique_ptr<BinaryIndexWriter>> NewDioBinaryIndexWriter(const std::string& path,
                                                                         int64_t bufferSize) {
  return BinaryIndexWriter::Create(path, bufferSize, true);
}

base::Status BinaryIndexWriter::AddUID(std::string_view uid, const Location& location) {
  return AddRun(uid, location, 0);
}

void BinaryIndexWriter::Settle() {
  uint64_t inFile = (taken_ - Unwritten()) / kRecordSize;
  while (counted_ < inFile && countsSize_ > 0) {
    if (++countsHead_ == counts_.size()) countsHead_ = 0;
    --countsSize_;
    ++counted_;
  }
}

uint64_t BinaryIndexWriter::TakeUnwritten(std::vector<std::string>*) {
  Settle();
  uint64_t n = 0;
  for (size_t i = 0; i < countsSize_; ++i) n += counts_[(countsHead_ + i) % counts_.size()];
  counted_ += countsSize_;
  countsSize_ = 0;
  return n;
}

base::Status BinaryIndexWriter::AddRun(std::string_view uid, const Location& location, uint64_t records) {
  if (closed_) return base::Error("Error inserting: index already closed", base::ErrorKind::Closed);
  if (!EncodeRecord(uid, location.Offset, location.Length, buf_)) {
    return base::Errorf("Error inserting: offset {} or length {} does not fit 32 bits",
                        location.Offset, location.Length);
  }
  if (beforeWrite_ && Available() < kRecordSize) {
    // This record makes the buffer spill: what it names must be in the
    // segment file before the index says so.
    if (base::Status s = beforeWrite_(); !s.ok()) return base::Wrap(s.error(), "Error inserting");
  }
  base::IOResult r = df_ ? df_->Write(base::Bytes(buf_, kRecordSize)) : bw_->Write(base::Bytes(buf_, kRecordSize));
  taken_ += r.n;
  // A record taken only in part stays in the buffer (it reaches the file
  // with the rest or not at all); its runs stay the caller's, who was told
  // of the failure.
  if (r.n > 0) {
    // Once settled, the ring holds what the buffer holds, no more than its
    // size in records and a partial one.
    Settle();
    size_t at = countsHead_ + countsSize_;
    if (at >= counts_.size()) at -= counts_.size();
    counts_[at] = r.err ? 0 : records;
    ++countsSize_;
  }
  Settle();
  if (r.err) return base::Wrap(*r.err, "Error inserting");
  return base::Ok();
}

base::Status BinaryIndexWriter::Flush() {
  if (closed_) return base::Ok();
  base::Status s = FlushBuffer();
  Settle();
  return s;
}

base::Status BinaryIndexWriter::Reserve(const std::string&, uint64_t runs) {
  if (closed_) return base::Ok();
  // The pending run's record may come first; under direct I/O whole buffers
  // are written, and a flush pads the last block.
  uint64_t align = df_ ? df_->Size() : 0;
  return prealloc_.Ensure(taken_ + (runs + 1) * kRecordSize + align);
}

base::Status BinaryIndexWriter::CloseWithoutBuffered() {
  if (closed_) return base::Ok();
  closed_ = true;
  Settle();
  // Whole records only, as after a failed close.
  (void)::ftruncate(fd_, static_cast<off_t>(counted_ * kRecordSize));
  prealloc_.Release();
  return out_.Close();
}

base::Status BinaryIndexWriter::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  base::Status f;
  if (df_) {
    // The last buffer is partial, which O_DIRECT would refuse.
    if (int err = df_->ClearDirectIO(); err != 0) {
      (void)out_.Close();
      return base::Errorf("error removing direct io from file status {}", err);
    }
    f = df_->WriteRest();
  } else {
    f = bw_->Flush();
  }
  Settle();
  if (!f.ok()) {
    // The file keeps whole records only: a reader of a cut index stops at
    // its last whole record, and nothing names the rest.
    (void)::ftruncate(fd_, static_cast<off_t>(counted_ * kRecordSize));
  }
  prealloc_.Release();
  base::Status c = out_.Close();
  if (!f.ok()) return f;
  return c;
}

// ---- streaming reader

BinaryIndexReader::BinaryIndexReader(std::string f) : f_(std::move(f)), pf_(base::TrimSuffix(f_, ".index")) {}

base::Result<std::unique_ptr<BinaryIndexReader>> BinaryIndexReader::Open(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) {
    return base::Wrap(base::SysError("stat " + path, errno), "Failed opening");
  }
  return std::unique_ptr<BinaryIndexReader>(new BinaryIndexReader(path));
}

base::Status BinaryIndexReader::ForEach(const IndexLocationFunc& fn) {
  auto s = RecordStream::Open(f_);
  if (!s.ok()) return s.error();
  IndexLocation loc;
  for (;;) {
    base::Status st = s->Next(&loc);
    if (!st.ok()) {
      if (st.error().Is(base::EndOfStream())) return base::Ok();
      return st;
    }
    BASE_RETURN_IF_ERROR(fn(loc));
  }
}

base::Status BinaryIndexReader::Dump(base::Writer& out) {
  return ForEach([&](const IndexLocation& loc) -> base::Status {
    std::string line = fmt::format("{} {} {}\n", loc.UIDText(), loc.Offset, loc.Length);
    base::IOResult r = out.Write(base::AsBytes(line));
    if (r.err) return *r.err;
    return base::Ok();
  });
}

FindResult BinaryIndexReader::FindUID(std::string_view uid) {
  FindResult res;
  if (uid.size() > kUIDSize) return res;
  UIDField padded = PadUID(uid);
  base::Status s = ForEach([&](const IndexLocation& loc) -> base::Status {
    if (Matches(loc, padded)) res.locations.push_back({pf_, loc.Offset, loc.Length});
    return base::Ok();
  });
  if (!s.ok()) res.err = s.error();
  return res;
}

base::Status BinaryIndexReader::FindRange(std::string_view start, std::string_view end,
                                          const LocationFunc& fn) {
  return ForEach([&](const IndexLocation& loc) -> base::Status {
    if (InRange(loc, start, end)) return fn(Location{pf_, loc.Offset, loc.Length});
    return base::Ok();
  });
}

base::Status BinaryIndexReader::Optimize(const std::string& path) {
  auto in = RecordStream::Open(f_);
  if (!in.ok()) return in.error();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::Error e = base::SysError("open " + path, errno);
    return base::Wrapf(e, "Failed to open optmized index: {} {}", path, e.Message());
  }
  metric::CountingWriteCloser out(std::make_unique<vfs::FdWriteCloser>(fd, path),
                                  {"index.optimized"});
  std::vector<IndexLocation> kept;
  size_t read = 0;
  IndexLocation loc;
  for (;;) {
    base::Status st = in->Next(&loc);
    if (!st.ok()) {
      if (st.error().Is(base::EndOfStream())) break;
      if (st.error().Is(base::UnexpectedEnd())) {
        base::Log().Debug().Msg("Unexpected EOF, contnuing");
        break;
      }
      (void)out.Close();
      return base::Wrap(st.error(), "Error Optimizing");
    }
    ++read;
    if (!kept.empty()) {
      IndexLocation& last = kept.back();
      if (last.UID == loc.UID && last.Offset + last.Length == loc.Offset) {
        last.Length += loc.Length;
        continue;
      }
    }
    kept.push_back(loc);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const IndexLocation& a, const IndexLocation& b) {
    int c = std::memcmp(a.UID.data(), b.UID.data(), kUIDSize);
    if (c != 0) return c < 0;
    return a.Offset < b.Offset;
  });
  base::Log().Debug().Uint("InitialSize", read).Uint("MergedSize", kept.size()).Msg("Optimized");

  vfs::BufferedWriter bw(&out, kOptimizeWriteBuffer);
  uint8_t rec[kRecordSize];
  for (const auto& k : kept) {
    // Merged runs of one segment stay below 4 GiB, as the segments do.
    if (!EncodeRecord(FieldView(k.UID), k.Offset, k.Length, rec)) {
      (void)out.Close();
      return base::Errorf("Failed to optimize: run at {} of length {} does not fit 32 bits",
                          k.Offset, k.Length);
    }
    base::IOResult r = bw.Write(base::Bytes(rec, kRecordSize));
    if (r.err) {
      (void)out.Close();
      return base::Wrap(*r.err, "Failed to optimize");
    }
  }
  base::Status f = bw.Flush();
  if (!f.ok()) {
    (void)out.Close();
    return f;
  }
  return out.Close();
}

// ---- sorted reader

BinarySortedIndexReader::BinarySortedIndexReader(std::string f, const uint8_t* data, size_t size)
    : f_(std::move(f)), pf_(base::TrimSuffix(f_, ".index.optimized")), data_(data), size_(size) {}

BinarySortedIndexReader::~BinarySortedIndexReader() { (void)Close(); }

base::Result<std::unique_ptr<BinarySortedIndexReader>> BinarySortedIndexReader::Open(
    const std::string& path) {
  auto m = base::MapFileReadOnly(path);
  if (!m.ok()) return base::Wrap(m.error(), "Error opening index");
  return std::unique_ptr<BinarySortedIndexReader>(new BinarySortedIndexReader(path, m->data, m->size));
}

base::Status BinarySortedIndexReader::Close() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  return base::Ok();
}

uint64_t BinarySortedIndexReader::RecordReads() { return sortedRecordReads; }

bool BinarySortedIndexReader::Next(size_t i, IndexLocation* loc) const {
  ++sortedRecordReads;
  // A partial record at the end of the mapping counts as its end.
  if (i >= size_ / kRecordSize) return false;
  DecodeRecord(data_ + i * kRecordSize, loc);
  return true;
}

base::Status BinarySortedIndexReader::ForEach(const IndexLocationFunc& fn) {
  IndexLocation loc;
  for (size_t i = 0; Next(i, &loc); ++i) BASE_RETURN_IF_ERROR(fn(loc));
  return base::Ok();
}

base::Status BinarySortedIndexReader::Dump(base::Writer& out) {
  return ForEach([&](const IndexLocation& loc) -> base::Status {
    std::string line = fmt::format("{} {} {}\n", loc.UIDText(), loc.Offset, loc.Length);
    base::IOResult r = out.Write(base::AsBytes(line));
    if (r.err) return *r.err;
    return base::Ok();
  });
}

FindResult BinarySortedIndexReader::FindUID(std::string_view uid) {
  FindResult res;
  if (uid.size() > kUIDSize) return res;
  UIDField padded = PadUID(uid);
  size_t n = size_ / kRecordSize, lo = 0, hi = n, p = 0;
  IndexLocation loc;
  while (lo < hi) {
    p = (lo + hi) / 2;
    if (!Next(p, &loc)) break;
    if (std::memcmp(loc.UID.data(), padded.data(), kUIDSize) >= 0) {
      hi = p;
    } else {
      lo = p + 1;
    }
  }
  // The matches form one run; the last probe is next to (or on) its start.
  int misses = 0;
  for (size_t i = p; Next(i, &loc); ++i) {
    if (Matches(loc, padded)) {
      res.locations.push_back({pf_, loc.Offset, loc.Length});
    } else if (++misses == 3) {
      break;
    }
  }
  return res;
}

base::Status BinarySortedIndexReader::FindRange(std::string_view start, std::string_view end,
                                                const LocationFunc& fn) {
  IndexLocation loc;
  for (size_t i = 0; Next(i, &loc); ++i) {
    std::string_view f = FieldView(loc.UID);
    if (f.compare(end) > 0) return base::Ok();
    if (f.compare(start) >= 0) BASE_RETURN_IF_ERROR(fn(Location{pf_, loc.Offset, loc.Length}));
  }
  return base::Ok();
}

// ---- a sorted copy against its index

namespace {

// The last whole record of the index that is no padding; false when it has
// none.
base::Result<bool> LastRecord(const std::string& index, IndexLocation* last) {
  int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::SysError("open " + index, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::SysError("stat " + index, errno);
  // Read back from the end a block of records at a time: padding is at most
  // two blocks of a direct-I/O flush.
  constexpr size_t kBlock = 100 * kRecordSize;
  uint8_t buf[kBlock];
  uint64_t end = static_cast<uint64_t>(st.st_size) / kRecordSize * kRecordSize;
  while (end > 0) {
    uint64_t from = end > kBlock ? end - kBlock : 0;
    size_t want = static_cast<size_t>(end - from), got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::SysError("read " + index, errno);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // The file was cut meanwhile: what is left is read again.
    if (got < want) {
      end = from + got / kRecordSize * kRecordSize;
      continue;
    }
    for (size_t at = want; at >= kRecordSize; at -= kRecordSize) {
      if (!IsPadding(buf + at - kRecordSize, kRecordSize)) {
        DecodeRecord(buf + at - kRecordSize, last);
        return true;
      }
    }
    end = from;
  }
  return false;
}

}  // namespace

base::Result<bool> SortedCopyHoldsAll(const std::string& index, const std::string& copy) {
  IndexLocation last;
  auto any = LastRecord(index, &last);
  if (!any.ok()) return any.error();
  auto sorted = BinarySortedIndexReader::Open(copy);
  if (!sorted.ok()) return sorted.error();
  // The sorter writes whole records only: a copy that ends inside one was
  // cut.
  struct stat st {};
  if (::stat(copy.c_str(), &st) != 0) return base::SysError("stat " + copy, errno);
  if (static_cast<uint64_t>(st.st_size) % kRecordSize != 0) return false;
  if (!*any) return true;
  // The whole field: a UID is compared as the index holds it.
  FindResult f = (*sorted)->FindUID(FieldView(last.UID));
  for (const Location& l : f.locations) {
    if (l.Offset <= last.Offset && l.Offset + l.Length >= last.Offset + last.Length) return true;
  }
  return false;
}

}  // namespace indexer
