/*
 * Keeps the runs of many segments in one index by giving each segment a 16-bit number: records
 * carry the number, and a text file beside the index, "<index>.segments", maps it to a name. The
 * writer appends records in arrival order. The unoptimized index is read front to back through a
 * descriptor, and its Optimize merges adjoining runs and sorts them into a second file. That
 * sorted file is mapped into memory, where a UID is found by binary search. Both readers take the
 * segment list when they are opened and turn numbers back into names as they report locations.
 */
#include "index/multibinary.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "base/byteorder.h"
#include "base/mmapfile.h"
#include "base/path.h"
#include "base/plainlog.h"
#include "index/segmentlist.h"
#include "vfs/file.h"

namespace indexer {

namespace {

// Record layout, integers little-endian: UID field at 0, segment number at 32, offset at 34,
// length at 38, ending at byte 42. The caller has to check that offset and length fit 32 bits;
// Decode must mirror any change here.
void Encode(const UIDField& uid, uint16_t seg, uint32_t off, uint32_t len, uint8_t* r) {
  std::memcpy(r, uid.data(), kUIDSize);
  base::PutLe16(r + 32, seg);
  base::PutLe32(r + 34, off);
  base::PutLe32(r + 38, len);
}

void Decode(const uint8_t* r, IndexLocation* loc) {
  std::memcpy(loc->UID.data(), r, kUIDSize);
  loc->Segment = base::Le16(r + 32);
  loc->Offset = base::Le32(r + 34);
  loc->Length = base::Le32(r + 38);
}

// A number that the list lacks gives an empty name rather than an error, so a location can come
// back with an empty Filename.
std::string Segment(const std::map<uint16_t, std::string>& m, uint16_t n) {
  auto it = m.find(n);
  return it == m.end() ? std::string() : it->second;
}

base::Status WriteLine(base::Writer& out, const std::map<uint16_t, std::string>& segs,
                       const IndexLocation& l) {
  std::string line = fmt::format("{} {} {} {}\n", l.UIDText(), Segment(segs, l.Segment), l.Offset, l.Length);
  base::IOResult r = out.Write(base::AsBytes(line));
  if (r.err) return *r.err;
  return base::Ok();
}

// Owns both descriptors, the index's through w_ and the segment list's as sw_. Records are
// buffered, while lines of the segment list are written at once, so a number is listed before its
// first record is handed to the buffer.
class MultiIndexWriter : public Writer {
 public:
  MultiIndexWriter(int fd, int sw, std::string path, int64_t bufferSize)
      : w_(fd, path), bw_(&w_, bufferSize), sw_(sw), dir_(base::DirPath(path)) {}
  ~MultiIndexWriter() override { (void)Close(); }

  base::Status AddUID(std::string_view uid, const Location& loc) override {
    if (closed_) return base::Error("Error inserting: index already closed", base::ErrorKind::Closed);
    // Runs tend to arrive segment by segment, so the last name and number are remembered and the
    // map is searched only on a change. Number 0 means none yet, since numbering starts at 1.
    if (loc.Filename != curName_ || curID_ == 0) {
      auto id = findSegmentID(loc.Filename);
      if (!id.ok()) return base::Wrap(id.error(), "Error inserting");
      curName_ = loc.Filename;
      curID_ = *id;
    }
    constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
    // Checked before the casts below, which would otherwise silently drop the high bits: an offset
    // of 4294967295 is accepted, 4294967296 is refused instead of being stored as 0.
    if (loc.Offset < 0 || loc.Length < 0 || loc.Offset > kMax || loc.Length > kMax) {
      return base::Errorf("Error inserting: offset {} or length {} does not fit 32 bits", loc.Offset,
                          loc.Length);
    }
    Encode(PadUID(uid), curID_, static_cast<uint32_t>(loc.Offset), static_cast<uint32_t>(loc.Length), buf_);
    base::IOResult r = bw_.Write(base::Bytes(buf_, sizeof buf_));
    if (r.err) return base::Wrap(*r.err, "Error inserting");
    return base::Ok();
  }
  base::Status Flush() override { return closed_ ? base::Ok() : bw_.Flush(); }
  base::Status Close() override {
    if (closed_) return base::Ok();
    // Set before the work, so that the destructor's Close after an explicit one does not close the
    // descriptors twice, even when the flush failed.
    closed_ = true;
    ::close(sw_);
    // The buffer has to empty while the file is still open. The file is closed even if that fails,
    // and the flush error takes precedence over the close error.
    base::Status f = bw_.Flush();
    base::Status c = w_.Close();
    return f.ok() ? c : f;
  }

 private:
  // Returns the number a segment already has, or assigns the next one and appends its "<number>
  // <name>" line to the list. A segment that comes back after others keeps its first number.
  base::Result<uint16_t> findSegmentID(const std::string& name) {
    auto it = segments_.find(name);
    if (it != segments_.end()) return it->second;
    // Numbers are 16 bits: a 65536th segment cannot be told apart.
    if (nextID_ > std::numeric_limits<uint16_t>::max()) return base::Error("too many segments in one index");
    uint16_t id = static_cast<uint16_t>(nextID_++);
    segments_[name] = id;
    // Readers join the listed name to the list's directory.
    std::string listed = base::DirPath(name) == dir_ ? base::BasePath(name) : name;
    std::string line = fmt::format("{} {}\n", id, listed);
    (void)!::write(sw_, line.data(), line.size());
    return id;
  }

  vfs::FdWriteCloser w_;
  // Declared after w_ because it is built on a pointer to it, and so is also destroyed before it.
  vfs::BufferedWriter bw_;
  int sw_;
  std::string dir_;
  std::map<std::string, uint16_t> segments_;
  // Wider than the numbers it hands out, so that after 65535 it reaches 65536 and is refused
  // instead of wrapping to 0.
  uint32_t nextID_ = 1;
  std::string curName_;
  uint16_t curID_ = 0;
  uint8_t buf_[kMultiRecordSize];
  bool closed_ = false;
};

// Shared by both readers: everything but how record i is read.
class MultiReaderBase : public Reader {
 public:
  MultiReaderBase(std::string f, std::map<uint16_t, std::string> segs) : f_(std::move(f)), segs_(std::move(segs)) {}
  std::string String() const override { return f_; }

 protected:
  Location At(const IndexLocation& l) const { return {Segment(segs_, l.Segment), l.Offset, l.Length}; }
  std::string f_;
  std::map<uint16_t, std::string> segs_;
};

// Reader of an index in arrival order. The descriptor's position is its sole cursor and nothing
// rewinds it: Dump, FindUID and Optimize each go on from where the previous call stopped, so a
// full pass needs a freshly opened reader.
class MultiIndexReader : public MultiReaderBase {
 public:
  MultiIndexReader(std::string f, std::map<uint16_t, std::string> segs, int fd)
      : MultiReaderBase(std::move(f), std::move(segs)), fd_(fd) {}
  ~MultiIndexReader() override { (void)Close(); }

  // Success, the end signal at a record boundary, or "Failed to read: ...".
  base::Status Next(IndexLocation* loc) {
    uint8_t r[kMultiRecordSize];
    size_t got = 0;
    // A read may return less than asked or be interrupted, so the record is gathered piecewise.
    // Ending with no bytes is a clean end; ending ten bytes into a record is an error, not a short
    // record.
    while (got < sizeof r) {
      ssize_t n = ::read(fd_, r + got, sizeof r - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Wrap(base::SysError("read " + f_, errno), "Failed to read");
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == 0) return base::EndOfStream();
    if (got < sizeof r) return base::Wrap(base::UnexpectedEnd(), "Failed to read");
    Decode(r, loc);
    return base::Ok();
  }

  base::Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return base::Ok();
  }
  base::Status Dump(base::Writer& out) override {
    IndexLocation l;
    while (Next(&l).ok()) (void)WriteLine(out, segs_, l);
    return base::Ok();
  }
  base::Status FindRange(std::string_view, std::string_view, const LocationFunc&) override {
    return base::Error("Not implemented");
  }
  base::Status ForEach(const IndexLocationFunc&) override { return base::Error("Not implemented"); }
  FindResult FindUID(std::string_view uid) override {
    FindResult res;
    // PadUID cuts at 32 bytes, so a longer UID would match records of a different one that shares
    // its first 32.
    if (uid.size() > kUIDSize) return res;
    UIDField padded = PadUID(uid);
    IndexLocation l;
    // Arrival order says nothing about where a UID's runs lie, so the scan goes to the end. On a
    // read error the locations found so far are returned together with the error.
    for (;;) {
      base::Status s = Next(&l);
      if (!s.ok()) {
        if (!s.error().Is(base::EndOfStream())) res.err = s.error();
        return res;
      }
      if (l.UID == padded) res.locations.push_back(At(l));
    }
  }
  // Holds the merged records in memory, sorts them and writes them to `path`. The order produced
  // here is what the sorted reader's binary search and early stop rely on.
  base::Status Optimize(const std::string& path) override {
    std::vector<IndexLocation> kept;
    size_t read = 0;
    IndexLocation l;
    for (;;) {
      base::Status s = Next(&l);
      if (!s.ok()) {
        if (s.error().Is(base::EndOfStream())) break;
        return base::Wrap(s.error(), "Error Optimizing");
      }
      ++read;
      if (!kept.empty()) {
        IndexLocation& k = kept.back();
        // Joins a run that begins exactly where the last kept one ends: offset 24, length 100
        // followed by offset 124, length 50 becomes offset 24, length 150. Just the last kept
        // record is compared, so runs with another UID's record between them stay apart, even if
        // sorting later makes them neighbours.
        if (k.Segment == l.Segment && k.UID == l.UID && k.Offset + k.Length == l.Offset) {
          k.Length += l.Length;
          continue;
        }
      }
      kept.push_back(l);
    }
    // Comparing whole padded fields bytewise matches the memcmp in the sorted reader's FindUID;
    // the two must stay the same. Within a UID, runs follow segment number and then offset.
    std::stable_sort(kept.begin(), kept.end(), [](const IndexLocation& a, const IndexLocation& b) {
      int c = std::memcmp(a.UID.data(), b.UID.data(), kUIDSize);
      if (c != 0) return c < 0;
      if (a.Segment != b.Segment) return a.Segment < b.Segment;
      return a.Offset < b.Offset;
    });
    // Opened after reading has succeeded, so a damaged source index leaves a file already at
    // `path` untouched.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      base::Error e = base::SysError("open " + path, errno);
      return base::Wrapf(e, "Failed to open optmized index: {} {}", path, e.Message());
    }
    base::PlainPrintf("InitialSize: {}. Merged size: {}", read, kept.size());
    vfs::FdWriteCloser out(fd, path);
    vfs::BufferedWriter bw(&out, 4096);
    uint8_t r[kMultiRecordSize];
    for (const auto& k : kept) {
      // Merged runs stay within one segment, below 4 GiB.
      if (k.Length > std::numeric_limits<uint32_t>::max()) {
        (void)out.Close();
        return base::Errorf("Failed to optimize: run of length {} does not fit 32 bits", k.Length);
      }
      Encode(k.UID, k.Segment, static_cast<uint32_t>(k.Offset), static_cast<uint32_t>(k.Length), r);
      base::IOResult w = bw.Write(base::Bytes(r, sizeof r));
      if (w.err) {
        (void)out.Close();
        return base::Wrap(*w.err, "Failed to optimize");
      }
    }
    base::Status f = bw.Flush();
    base::Status c = out.Close();
    return f.ok() ? c : f;
  }

 private:
  int fd_;
};

// Reader of the sorted index through a memory mapping it owns. Records are addressed by number, so
// unlike the sequential reader it keeps no position and its queries can be repeated.
class MultiSortedIndexReader : public MultiReaderBase {
 public:
  MultiSortedIndexReader(std::string f, std::map<uint16_t, std::string> segs, const uint8_t* d, size_t n)
      : MultiReaderBase(std::move(f), std::move(segs)), data_(d), size_(n) {}
  ~MultiSortedIndexReader() override { (void)Close(); }

  base::Status Close() override {
    // Unmapping needs the size, so that is cleared afterwards. With size 0, Next reports the end
    // at once and queries after Close do not touch the released mapping.
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    return base::Ok();
  }
  base::Status Dump(base::Writer& out) override {
    return ForEach([&](const IndexLocation& l) { return WriteLine(out, segs_, l); });
  }
  base::Status FindRange(std::string_view start, std::string_view end, const LocationFunc& fn) override {
    IndexLocation l;
    for (size_t i = 0; Next(i, &l); ++i) {
      std::string_view f(reinterpret_cast<const char*>(l.UID.data()), kUIDSize);
      // The field is compared with its NUL padding. A UID "1.2.3" is therefore greater than the
      // bound "1.2.3": as `end` it stops the search before that record, as `start` it lets it in.
      // Since the records are sorted, nothing after the first one beyond `end` can match.
      if (f.compare(end) > 0) return base::Ok();
      if (f.compare(start) >= 0) BASE_RETURN_IF_ERROR(fn(At(l)));
    }
    return base::Ok();
  }
  base::Status ForEach(const IndexLocationFunc& fn) override {
    IndexLocation l;
    for (size_t i = 0; Next(i, &l); ++i) BASE_RETURN_IF_ERROR(fn(l));
    return base::Ok();
  }
  FindResult FindUID(std::string_view uid) override {
    FindResult res;
    if (uid.size() > kUIDSize) return res;
    UIDField padded = PadUID(uid);
    size_t lo = 0, hi = size_ / kMultiRecordSize, p = 0;
    IndexLocation l;
    // Narrows to the first record not below the UID. The scan starts from the last probe p, which
    // is that record or the one just before it. For B in A, B, B, C the probes are 2, 1, 0, so p
    // ends at 0.
    while (lo < hi) {
      p = (lo + hi) / 2;
      if (!Next(p, &l)) break;
      if (std::memcmp(l.UID.data(), padded.data(), kUIDSize) >= 0) {
        hi = p;
      } else {
        lo = p + 1;
      }
    }
    int misses = 0;
    for (size_t i = p; Next(i, &l); ++i) {
      // In that example A is the first miss, both Bs are taken and C is the second miss. Misses
      // add up over the scan, and the limit has to exceed one because the record at p may precede
      // the matches.
      if (l.UID == padded) {
        res.locations.push_back(At(l));
      } else if (++misses == 3) {
        break;
      }
    }
    return res;
  }
  base::Status Optimize(const std::string&) override { return base::Error("Already optimized"); }

 private:
  // A partial record at the end of the mapping counts as its end.
  bool Next(size_t i, IndexLocation* l) const {
    if (i >= size_ / kMultiRecordSize) return false;
    Decode(data_ + i * kMultiRecordSize, l);
    return true;
  }
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

// Claims just the sorted form by file name. GetReader below still opens other names as an unsorted
// index when it is called on this factory directly.
bool MultiIndexFactory::CanRead(const std::string& path) const { return path.ends_with("daily.index.optimized"); }

base::Result<std::unique_ptr<Reader>> MultiIndexFactory::GetReader(const std::string& path) {
  if (path.ends_with("daily.index.optimized")) return NewMultiSortedIndexReader(path);
  return NewMultiIndexReader(path);
}

base::Result<std::unique_ptr<Writer>> MultiIndexFactory::GetWriter(const std::string& path) {
  // The size is read when the writer is made, so changing it later does not affect writers already
  // open.
  return NewMultiIndexWriter(path, writerBufSize_.load());
}

base::Result<std::unique_ptr<Writer>> NewMultiIndexWriter(const std::string& path, int64_t bufferSize) {
  base::PlainPrintf("Opening {}", path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Wrap(base::SysError("open " + path, errno), "Failed to open index");
  int sw = ::open((path + ".segments").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (sw < 0) {
    // Saved because closing the first descriptor may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    return base::Wrap(base::SysError("open " + path + ".segments", err), "Failed to open index");
  }
  return std::unique_ptr<Writer>(new MultiIndexWriter(fd, sw, path, bufferSize));
}

base::Result<std::unique_ptr<Reader>> NewMultiIndexReader(const std::string& path) {
  // The list is read before the index is opened, so a failure here leaves no descriptor to close.
  auto segs = ReadSegmentList(path + ".segments");
  if (!segs.ok()) return base::Wrap(segs.error(), "Error reading index segments");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Wrap(base::SysError("open " + path, errno), "Error opening index");
  return std::unique_ptr<Reader>(new MultiIndexReader(path, std::move(*segs), fd));
}

base::Result<std::unique_ptr<Reader>> NewMultiSortedIndexReader(const std::string& path) {
  auto segs = ReadSegmentList(path + ".segments");
  if (!segs.ok()) return base::Wrap(segs.error(), "Error reading index segments");
  auto m = base::MapFileReadOnly(path);
  if (!m.ok()) return base::Wrap(m.error(), "Error opening index");
  // From here the reader owns the mapping and releases it in Close.
  return std::unique_ptr<Reader>(new MultiSortedIndexReader(path, std::move(*segs), m->data, m->size));
}

// Calls after the first do nothing, so several start-up paths may call it. It changes the
// registry, so it belongs to start-up like other registrations.
void RegisterMultiIndexKind() {
  static std::once_flag once;
  std::call_once(once, [] { Register("multibinary", std::make_shared<MultiIndexFactory>()); });
}

}  // namespace indexer
