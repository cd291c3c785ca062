/*
 * Maps an index of fixed-size records read-only into memory and finds entries by UID, by UID range
 * or by a full walk. Every read goes through Next, which does the bounds check and the decoding,
 * and segment turns a record's number into the archive path that callers see. The searches rely on
 * the records being sorted by UID and do not check it.
 */
#include "index/zipindex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/byteorder.h"
#include "base/path.h"
#include "index/segmentlist.h"

namespace indexer {

// The offsets must stay the same as those in Next. Fields are packed without padding, so the last
// one ends at 42 + 4 = 46, the record size.
void EncodeZIPIndexRecord(const ZIPIndexLocation& loc, uint8_t* out) {
  std::memcpy(out, loc.UID.data(), kUIDSize);
  base::PutLe16(out + 32, loc.Segment);
  base::PutLe32(out + 34, loc.Offset);
  base::PutLe32(out + 38, loc.CompressedLength);
  base::PutLe32(out + 42, loc.UncompressedLength);
}

base::Result<std::unique_ptr<ZIPIndexReader>> NewZIPIndexReader(const std::string& path) {
  std::optional<std::map<uint16_t, std::string>> segments;
  // The match is on the whole path, directories included. Reading the list before the open means a
  // failure here leaves no descriptor to close.
  if (path.find("daily") != std::string::npos) {
    auto segs = ReadSegmentList(path + ".segments");
    if (!segs.ok()) return base::Wrap(segs.error(), "Error reading index segments");
    segments = std::move(*segs);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Wrap(base::SysError("open " + path, errno), "Error opening index");
  // The mapping outlives its descriptor, so fd can be closed at once, whether or not the reader
  // was built.
  auto r = NewZIPIndexReaderFromFile(fd, path);
  ::close(fd);
  if (r.ok()) (*r)->segments_ = std::move(segments);
  return r;
}

base::Result<std::unique_ptr<ZIPIndexReader>> NewZIPIndexReaderFromFile(int fd, const std::string& path) {
  std::unique_ptr<ZIPIndexReader> r(new ZIPIndexReader());
  r->f_ = path;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return base::Wrap(base::SysError("stat " + path, errno), "Error opening index");
  }
  r->size_ = static_cast<size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file keeps a null data_ and reads as an index
  // without records.
  if (r->size_ > 0) {
    void* m = ::mmap(nullptr, r->size_, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return base::Wrap(base::SysError("mmap " + path, errno), "Error opening index");
    r->data_ = static_cast<const uint8_t*>(m);
  }
  std::string_view p = path;
  // "a.zip.uids" gives "a.zip"; a path without the suffix is taken as the archive itself.
  r->zipf_ = p.ends_with(".uids") ? std::string(p.substr(0, p.size() - 5)) : path;
  return r;
}

ZIPIndexReader::~ZIPIndexReader() { (void)Close(); }

// Zeroing size_ makes a later Next report the end of the stream instead of touching the unmapped
// memory, and a second Close does nothing.
base::Status ZIPIndexReader::Close() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  return base::Ok();
}

// Without a segment list the number is ignored; with one, an unlisted number gives an empty
// string, not an error.
std::string ZIPIndexReader::segment(uint16_t number) const {
  if (!segments_) return zipf_;
  auto it = segments_->find(number);
  return it == segments_->end() ? std::string() : it->second;
}

base::Status ZIPIndexReader::Next(int64_t i, ZIPIndexLocation* loc) const {
  if (i < 0) return base::EndOfStream();
  // In a 100-byte file, record 1 ends at 92 and is returned; record 2 would end at 138, so it is
  // the end of the stream.
  uint64_t at = static_cast<uint64_t>(i) * kZIPIndexRecordSize;
  // A record cut off by the end of the file is never reported.
  if (at + kZIPIndexRecordSize > size_) return base::EndOfStream();
  const uint8_t* p = data_ + at;
  std::memcpy(loc->UID.data(), p, kUIDSize);
  loc->Segment = base::Le16(p + 32);
  loc->Offset = base::Le32(p + 34);
  loc->CompressedLength = base::Le32(p + 38);
  loc->UncompressedLength = base::Le32(p + 42);
  return base::Ok();
}

base::Status ZIPIndexReader::ForEach(
    const std::function<base::Status(const ZIPIndexLocation&)>& fn) const {
  ZIPIndexLocation loc;
  for (int64_t i = 0;; i++) {
    base::Status s = Next(i, &loc);
    if (!s.ok()) {
      if (s.error().Is(base::ErrorKind::EndOfStream)) return base::Ok();
      return s;
    }
    // An error from fn stops the walk and goes to the caller as it is, even an end of stream,
    // which is turned into success only when it comes from Next.
    BASE_RETURN_IF_ERROR(fn(loc));
  }
}

base::Status ZIPIndexReader::Dump(base::Writer& out) const {
  return ForEach([&](const ZIPIndexLocation& l) -> base::Status {
    std::string_view uid(reinterpret_cast<const char*>(l.UID.data()), kUIDSize);
    while (!uid.empty() && uid.back() == '\0') uid.remove_suffix(1);
    std::string line = fmt::format("{} {} {} {}\n", uid, segment(l.Segment), l.Offset,
                                   l.UncompressedLength);
    base::IOResult w = out.Write(base::AsBytes(line));
    if (!w.ok()) return *w.err;
    return base::Ok();
  });
}

ZIPFindResult ZIPIndexReader::FindUID(std::string_view uid) const {
  ZIPFindResult res;
  // A UID longer than the field cannot be stored, so the result is empty with no error.
  if (uid.size() > kUIDSize) return res;
  UIDField want = PadUID(uid);
  auto toLoc = [&](const ZIPIndexLocation& l) {
    return ZIPLocation{segment(l.Segment), l.Offset, l.CompressedLength, l.UncompressedLength};
  };
  int64_t n = static_cast<int64_t>(size_ / kZIPIndexRecordSize);
  int64_t lo = 0, hi = n, p = 0;
  ZIPIndexLocation loc;
  while (lo < hi) {
    p = (lo + hi) / 2;
    base::Status s = Next(p, &loc);
    if (!s.ok()) {
      if (s.error().Is(base::ErrorKind::EndOfStream)) break;
      res.err = s.error();
      return res;
    }
    if (!(loc.UID < want)) hi = p;
    else lo = p + 1;
  }
  int misses = 0;
  // The last probe p is either the first record not below want or the one just before it, so a
  // single miss may precede the matches. Scanning on from there collects duplicates too, until
  // three misses in total.
  for (int64_t i = p;; i++) {
    base::Status s = Next(i, &loc);
    if (!s.ok()) {
      if (!s.error().Is(base::ErrorKind::EndOfStream)) res.err = s.error();
      return res;
    }
    if (loc.UID == want) {
      res.locations.push_back(toLoc(loc));
    } else if (++misses >= 3) {
      return res;
    }
  }
}

base::Status ZIPIndexReader::FindRange(std::string_view start, std::string_view end,
                                       const ZIPLocationFunc& fn) const {
  auto cmp = [](const UIDField& f, std::string_view s) {
    std::string_view fs(reinterpret_cast<const char*>(f.data()), f.size());
    return fs.compare(s);
  };
  ZIPIndexLocation l;
  for (int64_t i = 0;; i++) {
    base::Status s = Next(i, &l);
    if (!s.ok()) {
      if (s.error().Is(base::ErrorKind::EndOfStream)) return base::Ok();
      return s;
    }
    // The walk starts at record 0, so its cost grows with the records before start; the sort order
    // lets it stop at the first UID past end.
    if (cmp(l.UID, start) < 0) continue;
    if (cmp(l.UID, end) > 0) return base::Ok();
    BASE_RETURN_IF_ERROR(
        fn(ZIPLocation{segment(l.Segment), l.Offset, l.CompressedLength, l.UncompressedLength}));
  }
}

}  // namespace indexer
