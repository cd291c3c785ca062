/*
 * Writes a ZIP archive to a forward-only stream and converts Unix modes and times to and from the
 * forms ZIP stores. Entry data passes through FileWriter, which takes the CRC and counts bytes,
 * into the compressor, then through a CountingWriter into the shared Output buffer. Create ends
 * the previous entry, notes the byte count as the new entry's offset and writes the local header;
 * ending an entry appends its data descriptor. Close then walks the recorded headers to build the
 * central directory. The caller, the entry stream and that list share one FileHeader, so sizes
 * filled in late still reach the directory.
 */
#include "quernpack/zip.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <ctime>

namespace quernpack {

namespace {

constexpr uint32_t kFileHeaderSignature = 0x04034b50;
constexpr uint32_t kDirectoryHeaderSignature = 0x02014b50;
constexpr uint32_t kDirectoryEndSignature = 0x06054b50;
constexpr uint32_t kDirectory64LocSignature = 0x07064b50;
constexpr uint32_t kDirectory64EndSignature = 0x06064b50;
constexpr size_t kFileHeaderLen = 30;
constexpr size_t kDirectoryHeaderLen = 46;
constexpr size_t kDirectoryEndLen = 22;
constexpr size_t kDirectory64LocLen = 20;
constexpr size_t kDirectory64EndLen = 56;

constexpr uint16_t kZipVersion20 = 20;
constexpr uint16_t kZipVersion45 = 45;
constexpr uint16_t kZip64ExtraID = 0x0001;
constexpr uint16_t kExtTimeExtraID = 0x5455;
constexpr uint32_t kUint32Max = 0xFFFFFFFFu;
constexpr uint64_t kUint16Max = 0xFFFF;

constexpr uint16_t kCreatorFAT = 0;
constexpr uint16_t kCreatorUnix = 3;
constexpr uint16_t kCreatorNTFS = 11;
constexpr uint16_t kCreatorVFAT = 14;
constexpr uint16_t kCreatorMacOSX = 19;

constexpr uint32_t kMsdosDir = 0x10;
constexpr uint32_t kMsdosReadOnly = 0x01;

// Little-endian record building.
class Buf {
 public:
  explicit Buf(size_t n) { b_.reserve(n); }
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v));
    b_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; i++) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  base::Bytes bytes() const { return base::Bytes(b_.data(), b_.size()); }

 private:
  std::vector<uint8_t> b_;
};

// The test is >= because 0xFFFFFFFF itself marks "see the 64-bit value" in a 32-bit field, so a
// size of exactly that value needs ZIP64 too. The offset is not looked at here; Close tests it
// separately.
bool IsZip64(const FileHeader& h) {
  return h.CompressedSize64 >= kUint32Max || h.UncompressedSize64 >= kUint32Max;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts the year from March, so that a leap day falls at its end: January and February belong
  // to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
  // second, days is 0 and rem -1; this turns them into day -1 and 86399, which is 1969-12-31
  // 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), m, d, static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

int64_t UnixSeconds(Time t) {
  // Rounds down, not toward zero, so half a second before 1970 gives -1 and not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

void ToMsDos(Time t, int32_t zone, uint16_t* date, uint16_t* time) {
  // The zone offset is added first, because the fields hold local time. The date packs day in 5
  // bits, month in 4 and years since 1980 in 7, so it spans 1980 to 2107; the time keeps seconds
  // halved. 2024-03-15 13:45:31 gives 15 + 3 * 32 + 44 * 512 = 22639 and 15 + 45 * 32 + 13 * 2048
  // = 28079, which reads back as 13:45:30.
  Civil c = CivilFromSeconds(UnixSeconds(t) + zone);
  *date = static_cast<uint16_t>(c.day + c.month * 32 + static_cast<uint64_t>(c.year - 1980) * 512);
  *time = static_cast<uint16_t>(c.second / 2 + c.minute * 32 + c.hour * 2048);
}

// Unix st_mode bits to the form ZIP keeps in the upper 16 bits.
uint32_t UnixModeToZip(uint32_t mode) {
  // Spells the type values out instead of copying the S_IF bits, so the archive does not depend on
  // the platform's numbers. A directory with mode 0755 gives 0x41ED; an unknown type leaves the
  // top four bits zero.
  uint32_t m = 0;
  switch (mode & S_IFMT) {
    case S_IFSOCK: m = 0xC000; break;
    case S_IFLNK: m = 0xA000; break;
    case S_IFREG: m = 0x8000; break;
    case S_IFBLK: m = 0x6000; break;
    case S_IFDIR: m = 0x4000; break;
    case S_IFCHR: m = 0x2000; break;
    case S_IFIFO: m = 0x1000; break;
    default: break;
  }
  if (mode & S_ISUID) m |= 0x800;
  if (mode & S_ISGID) m |= 0x400;
  if (mode & S_ISVTX) m |= 0x200;
  return m | (mode & 0777);
}

uint32_t ZipModeToUnix(uint32_t m) {
  // The inverse of UnixModeToZip, bit for bit; an unknown type yields just the permission and
  // set-id bits.
  uint32_t mode = 0;
  switch (m & 0xF000) {
    case 0xC000: mode = S_IFSOCK; break;
    case 0xA000: mode = S_IFLNK; break;
    case 0x8000: mode = S_IFREG; break;
    case 0x6000: mode = S_IFBLK; break;
    case 0x4000: mode = S_IFDIR; break;
    case 0x2000: mode = S_IFCHR; break;
    case 0x1000: mode = S_IFIFO; break;
    default: break;
  }
  if (m & 0x800) mode |= S_ISUID;
  if (m & 0x400) mode |= S_ISGID;
  if (m & 0x200) mode |= S_ISVTX;
  return mode | (m & 0777);
}

uint32_t MsdosModeToUnix(uint32_t m) {
  uint32_t mode;
  // MS-DOS attributes hold no permissions, so full ones are assumed and the read-only bit takes
  // the write bits away: 0666 becomes 0444, and a directory's 0777 becomes 0555. A non-directory
  // gets no file type bits.
  if (m & kMsdosDir) mode = S_IFDIR | 0777;
  else mode = 0666;
  if (m & kMsdosReadOnly) mode &= ~0222u;
  return mode;
}

// Accepts only empty writes.
class DirWriter : public base::Writer {
 public:
  base::IOResult Write(base::Bytes data) override {
    if (data.empty()) return {0, std::nullopt};
    return {0, base::Error("zip: write to directory")};
  }
};

// The empty check must come first, since back() on an empty string is undefined.
bool EndsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

}  // namespace

// The archive output: a 4096-byte write buffer in front of the caller's
// stream, counting every byte it takes. The first error sticks.
class Writer::Output : public base::Writer {
 public:
  explicit Output(base::Writer* w) : w_(w) {}
  base::IOResult Write(base::Bytes data) override {
    if (err_) return {0, err_};
    size_t taken = 0;
    // Loops while the rest exceeds the free room; an exact fit stays in the buffer. With 4000
    // bytes buffered, a write of 5000 copies 96, flushes, and then passes the remaining 4904
    // straight through because the buffer is empty.
    while (data.size() - taken > kSize - n_) {
      size_t m;
      if (n_ == 0) {
        // A write larger than the free room goes straight through while the
        // buffer is empty, saving a copy.
        base::IOResult r = w_->Write(data.subspan(taken));
        m = r.n;
        if (!r.ok()) err_ = r.err;
      } else {
        // Earlier bytes are waiting, so they must go out first to keep the order: top the buffer
        // up and flush it.
        m = kSize - n_;
        std::memcpy(buf_ + n_, data.data() + taken, m);
        n_ += m;
        FlushBuf();
      }
      taken += m;
      count_ += m;
      if (err_) return {taken, err_};
    }
    size_t m = data.size() - taken;
    std::memcpy(buf_ + n_, data.data() + taken, m);
    n_ += m;
    taken += m;
    count_ += m;
    return {taken, std::nullopt};
  }
  base::Status Flush() {
    if (err_) return *err_;
    FlushBuf();
    if (err_) return *err_;
    return base::Ok();
  }
  uint64_t count() const { return count_; }

 private:
  static constexpr size_t kSize = 4096;
  void FlushBuf() {
    // On failure n_ keeps its value, but err_ is set and makes later writes and flushes return
    // before they touch the buffer.
    if (n_ == 0 || err_) return;
    base::IOResult r = w_->Write(base::Bytes(buf_, n_));
    if (!r.ok()) {
      err_ = r.err;
      return;
    }
    n_ = 0;
  }
  base::Writer* w_;
  uint8_t buf_[kSize];
  size_t n_ = 0;
  uint64_t count_ = 0;
  std::optional<base::Error> err_;
};

namespace {

// Counts the bytes a stream takes.
class CountingWriter : public base::Writer {
 public:
  explicit CountingWriter(base::Writer* w) : w_(w) {}
  base::IOResult Write(base::Bytes data) override {
    base::IOResult r = w_->Write(data);
    count += r.n;
    return r;
  }
  void set(base::Writer* w) { w_ = w; }
  uint64_t count = 0;

 private:
  base::Writer* w_;
};

}  // namespace

class Writer::FileWriter : public base::Writer {
 public:
  FileWriter(Header h, quernpack::Writer::Output* out) : h_(std::move(h)), out_(out), comp_count_(out) {}

  base::Status Start(const Compressor& c) {
    // The compressor is handed the address of this object's own member, so the FileWriter must
    // stay where it is and outlive comp_.
    auto comp = c(&comp_count_);
    if (!comp.ok()) return comp.error();
    comp_ = std::move(*comp);
    return base::Ok();
  }
  // The data arrives compressed; its checksum and size are known already.
  void StartPrecompressed(uint32_t crc, uint64_t size) {
    precompressed_ = true;
    crc_ = crc;
    raw_count_ = size;
  }

  base::IOResult Write(base::Bytes data) override {
    if (closed_) return {0, base::Error("zip: write to closed file")};
    // Skips both CRC and raw count, which StartPrecompressed has set; just the compressed size is
    // still measured.
    if (precompressed_) return comp_count_.Write(data);
    crc_ = crc32_z(crc_, data.data(), data.size());
    base::IOResult r = comp_->Write(data);
    raw_count_ += r.n;
    return r;
  }

  base::Status Close() {
    if (closed_) return base::Error("zip: entry closed twice", base::ErrorKind::Closed);
    // Set before anything can fail, so a failed close is not run again.
    closed_ = true;
    // The compressor may still hold output, so it has to be closed before the compressed count is
    // read. A precompressed entry has no compressor.
    if (comp_) BASE_RETURN_IF_ERROR(comp_->Close());
    FileHeader& fh = *h_.fh;
    fh.CRC32 = static_cast<uint32_t>(crc_);
    fh.CompressedSize64 = comp_count_.count;
    fh.UncompressedSize64 = raw_count_;
    bool z64 = IsZip64(fh);
    // One large size is enough to widen both: 5 GiB that compress to 1 GiB put the marker in both
    // 32-bit fields, and the real values stay in the 64-bit ones.
    if (z64) {
      fh.CompressedSize = kUint32Max;
      fh.UncompressedSize = kUint32Max;
      fh.ReaderVersion = kZipVersion45;
    } else {
      fh.CompressedSize = static_cast<uint32_t>(fh.CompressedSize64);
      fh.UncompressedSize = static_cast<uint32_t>(fh.UncompressedSize64);
    }
    Buf b(kDataDescriptor64Len);
    b.u32(kDataDescriptorSignature);
    b.u32(fh.CRC32);
    if (z64) {
      // The compressed size comes first here, the reverse of the ZIP64 extra field that Close
      // writes.
      b.u64(fh.CompressedSize64);
      b.u64(fh.UncompressedSize64);
    } else {
      b.u32(fh.CompressedSize);
      b.u32(fh.UncompressedSize);
    }
    // Goes to out_ directly, past comp_count_, since the descriptor is not part of the entry's
    // compressed data.
    base::IOResult w = out_->Write(b.bytes());
    if (!w.ok()) return *w.err;
    return base::Ok();
  }
  bool closed() const { return closed_; }

 private:
  // Shares its FileHeader with the copy in dir_, which is how the CRC and sizes set in Close reach
  // the central directory.
  Header h_;
  quernpack::Writer::Output* out_;
  CountingWriter comp_count_;
  std::unique_ptr<base::WriteCloser> comp_;
  uint64_t raw_count_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
  bool precompressed_ = false;
  bool closed_ = false;
};

Writer::Writer(base::Writer* out) : cw_(std::make_unique<Output>(out)) {}
// Defined here, where Output and FileWriter are complete types, as the unique_ptr to Output
// requires. It flushes nothing; Writer::Close does that.
Writer::~Writer() = default;

uint64_t Writer::Count() const { return cw_->count(); }

void Writer::RegisterCompressor(uint16_t method, Compressor c) {
  // The map is created on first use. Registering a method again replaces its compressor for later
  // entries; one already started keeps its own.
  if (!compressors_) compressors_ = std::make_unique<std::map<uint16_t, Compressor>>();
  (*compressors_)[method] = std::move(c);
}

base::Status Writer::CloseLast() {
  // last_ is empty before the first entry and after a directory, which has no data to finish.
  if (last_ && !last_->closed()) {
    auto last = last_;
    return last->Close();
  }
  return base::Ok();
}

base::Result<std::shared_ptr<base::Writer>> Writer::CreateHeader(std::shared_ptr<FileHeader> fh) {
  return Create(std::move(fh), std::nullopt);
}

base::Result<std::shared_ptr<base::Writer>> Writer::CreatePrecompressed(std::shared_ptr<FileHeader> fh,
                                                                        uint32_t crc32,
                                                                        uint64_t uncompressedSize) {
  return Create(std::move(fh), Raw{crc32, uncompressedSize});
}

base::Result<std::shared_ptr<base::Writer>> Writer::Create(std::shared_ptr<FileHeader> fh,
                                                           std::optional<Raw> raw) {
  // Must come before the offset is taken below: the previous entry's remaining data and its
  // descriptor still have to be written and counted.
  BASE_RETURN_IF_ERROR(CloseLast());
  // Compares the pointer, not the contents, and just with the previous entry. Reusing that object
  // would overwrite the sizes and CRC just recorded for it.
  if (!dir_.empty() && dir_.back().fh == fh) {
    return base::Error("quernpack: invalid duplicate FileHeader");
  }
  auto [valid1, require1] = DetectUTF8(fh->Name);
  auto [valid2, require2] = DetectUTF8(fh->Comment);
  // Flag 0x800 declares name and comment together to be UTF-8, so both must be valid and at least
  // one must need it. If neither needs it, the flag stays as the caller set it.
  if (fh->NonUTF8) {
    fh->Flags &= static_cast<uint16_t>(~0x800);
  } else if ((require1 || require2) && valid1 && valid2) {
    fh->Flags |= 0x800;
  }
  // Replaces the version in the low byte and keeps the creator system in the high one: after
  // SetMode the result is 0x0314.
  fh->CreatorVersion = static_cast<uint16_t>((fh->CreatorVersion & 0xff00) | kZipVersion20);
  fh->ReaderVersion = kZipVersion20;

  if (fh->Modified) {
    ToMsDos(*fh->Modified, fh->ModifiedZoneOffset, &fh->ModifiedDate, &fh->ModifiedTime);
    // Nine bytes: a 2-byte ID, a 2-byte length and 5 bytes of payload (one of flags, four of
    // time). This time is in UTC, unlike the MS-DOS fields: with a zone offset of 3600, noon here
    // is 13:00 there.
    Buf eb(9);
    eb.u16(kExtTimeExtraID);
    eb.u16(5);
    eb.u8(1);  // modification time present
    eb.u32(static_cast<uint32_t>(UnixSeconds(*fh->Modified)));
    base::Bytes ext = eb.bytes();
    fh->Extra.append(reinterpret_cast<const char*>(ext.data()), ext.size());
  }

  // The count is read before the local header is written, so it is that header's position.
  Header h{fh, cw_->count()};
  std::shared_ptr<base::Writer> ow;
  std::shared_ptr<FileWriter> fw;
  if (EndsWithSlash(fh->Name)) {
    fh->Method = kStore;
    // A directory has no data and thus no descriptor, so the flag is cleared and the zero sizes
    // stand in the local header itself. fw stays empty, which leaves last_ empty below.
    fh->Flags &= static_cast<uint16_t>(~0x8);
    fh->CompressedSize = 0;
    fh->CompressedSize64 = 0;
    fh->UncompressedSize = 0;
    fh->UncompressedSize64 = 0;
    ow = std::make_shared<DirWriter>();
  } else {
    fh->Flags |= 0x8;
    Compressor comp;
    // The writer's own compressors win over the global ones. The lookup runs for precompressed
    // data too, so a method neither side knows is refused there as well.
    if (compressors_) {
      auto it = compressors_->find(fh->Method);
      if (it != compressors_->end()) comp = it->second;
    }
    if (!comp) comp = GlobalCompressor(fh->Method);
    if (!comp) return base::Error("zip: unsupported compression algorithm");
    fw = std::make_shared<FileWriter>(h, cw_.get());
    if (raw) fw->StartPrecompressed(raw->crc32, raw->size);
    else BASE_RETURN_IF_ERROR(fw->Start(comp));
    ow = fw;
  }
  dir_.push_back(h);

  // The header keeps these lengths in 16 bits: 65535 still fits, 65536 is refused.
  if (fh->Name.size() > kUint16Max) return base::Error("zip: FileHeader.Name too long");
  if (fh->Extra.size() > kUint16Max) return base::Error("zip: FileHeader.Extra too long");
  // The central directory keeps the comment's length in 16 bits too; a
  // longer one would make the archive unreadable.
  if (fh->Comment.size() > kUint16Max) return base::Error("zip: entry comment longer than 65535 bytes", base::ErrorKind::InvalidArgument);

  Buf b(kFileHeaderLen);
  b.u32(kFileHeaderSignature);
  b.u16(fh->ReaderVersion);
  b.u16(fh->Flags);
  b.u16(fh->Method);
  b.u16(fh->ModifiedTime);
  b.u16(fh->ModifiedDate);
  // With the descriptor flag set, the CRC and sizes are not yet known or are left to the
  // descriptor, so zeros stand here.
  if (fh->Flags & 0x8) {
    b.u32(0);
    b.u32(0);
    b.u32(0);
  } else {
    b.u32(fh->CRC32);
    b.u32(fh->CompressedSize);
    b.u32(fh->UncompressedSize);
  }
  b.u16(static_cast<uint16_t>(fh->Name.size()));
  b.u16(static_cast<uint16_t>(fh->Extra.size()));
  // Name and extra field must follow the fixed 30 bytes in this order, with the lengths just
  // written. The entry's data begins right behind them.
  for (base::Bytes part : {b.bytes(), base::AsBytes(fh->Name), base::AsBytes(fh->Extra)}) {
    base::IOResult w = cw_->Write(part);
    if (!w.ok()) return *w.err;
  }
  last_ = fw;
  return ow;
}

base::Status Writer::Close() {
  // Ends the open entry before the directory's start is measured, so its descriptor lies ahead of
  // the directory and its sizes are final.
  BASE_RETURN_IF_ERROR(CloseLast());
  if (closed_) return base::Error("zip: writer closed twice");
  closed_ = true;

  uint64_t start = cw_->count();
  for (Header& h : dir_) {
    FileHeader& fh = *h.fh;
    Buf b(kDirectoryHeaderLen);
    b.u32(kDirectoryHeaderSignature);
    b.u16(fh.CreatorVersion);
    b.u16(fh.ReaderVersion);
    b.u16(fh.Flags);
    b.u16(fh.Method);
    b.u16(fh.ModifiedTime);
    b.u16(fh.ModifiedDate);
    b.u32(fh.CRC32);
    // A large offset alone is enough: a 10-byte entry that starts at 5 GiB also gets markers in
    // its size fields and its real sizes in the extra field.
    if (IsZip64(fh) || h.offset >= kUint32Max) {
      b.u32(kUint32Max);
      b.u32(kUint32Max);
      Buf eb(28);
      eb.u16(kZip64ExtraID);
      eb.u16(24);
      eb.u64(fh.UncompressedSize64);
      eb.u64(fh.CompressedSize64);
      eb.u64(h.offset);
      base::Bytes z = eb.bytes();
      // Must precede writing the extra length below. It lengthens the shared Extra by 28 bytes
      // that the local header does not have: with a 5-byte name and 9 bytes of extra written
      // locally, data begins at offset + 44, though Extra now holds 37 bytes.
      fh.Extra.append(reinterpret_cast<const char*>(z.data()), z.size());
    } else {
      b.u32(fh.CompressedSize);
      b.u32(fh.UncompressedSize);
    }
    b.u16(static_cast<uint16_t>(fh.Name.size()));
    b.u16(static_cast<uint16_t>(fh.Extra.size()));
    b.u16(static_cast<uint16_t>(fh.Comment.size()));
    b.u16(0);  // disk number start
    b.u16(0);  // internal attributes
    b.u32(fh.ExternalAttrs);
    b.u32(h.offset >= kUint32Max ? kUint32Max : static_cast<uint32_t>(h.offset));
    for (base::Bytes part : {b.bytes(), base::AsBytes(fh.Name), base::AsBytes(fh.Extra),
                             base::AsBytes(fh.Comment)}) {
      base::IOResult w = cw_->Write(part);
      if (!w.ok()) return *w.err;
    }
  }
  uint64_t end = cw_->count();
  uint64_t records = dir_.size();
  uint64_t size = end - start;
  uint64_t offset = start;
  Buf b(kDirectory64EndLen + kDirectory64LocLen + kDirectoryEndLen);
  // Values equal to a field's maximum count as too large, since the maximum is the marker: 65535
  // entries already need the ZIP64 records.
  if (records >= kUint16Max || size >= kUint32Max || offset >= kUint32Max) {
    b.u32(kDirectory64EndSignature);
    // The record's size leaves out its 4-byte signature and this 8-byte field: 56 - 12 = 44.
    b.u64(kDirectory64EndLen - 12);
    b.u16(kZipVersion45);
    b.u16(kZipVersion45);
    b.u32(0);
    b.u32(0);
    b.u64(records);
    b.u64(records);
    b.u64(size);
    b.u64(offset);
    b.u32(kDirectory64LocSignature);
    b.u32(0);
    // The ZIP64 end record begins right where the directory ended, and the locator points there.
    b.u64(end);
    b.u32(1);
    // One value too large turns all three into markers in the classic end record, sending readers
    // to the ZIP64 one.
    records = kUint16Max;
    size = kUint32Max;
    offset = kUint32Max;
  }
  b.u32(kDirectoryEndSignature);
  b.u16(0);
  b.u16(0);
  b.u16(static_cast<uint16_t>(records));
  b.u16(static_cast<uint16_t>(records));
  b.u32(static_cast<uint32_t>(size));
  b.u32(static_cast<uint32_t>(offset));
  b.u16(0);  // archive comment length
  base::IOResult w = cw_->Write(b.bytes());
  if (!w.ok()) return *w.err;
  // The tail of the archive may still sit in Output's buffer; without this it would not reach the
  // caller's stream.
  return cw_->Flush();
}

uint32_t Crc32(uint32_t crc, base::Bytes data) {
  return static_cast<uint32_t>(crc32_z(crc, data.data(), data.size()));
}

std::pair<bool, bool> DetectUTF8(std::string_view s) {
  bool require = false;
  size_t i = 0;
  while (i < s.size()) {
    // Decode one character; an invalid sequence (a bad lead or continuation
    // byte, an overlong form, a surrogate, a value above U+10FFFF) counts as
    // one byte that is not UTF-8.
    auto c0 = static_cast<uint8_t>(s[i]);
    uint32_t r;
    size_t size = 1;
    bool bad = false;
    if (c0 < 0x80) {
      r = c0;
    } else {
      size_t need;
      uint32_t min;
      // The lead byte gives the length and the smallest value that length may encode. C3 A9 yields
      // (3 << 6) | 0x29 = 0xE9 and passes; C0 AF yields 0x2F, below 0x80, and is rejected as
      // overlong.
      if ((c0 & 0xE0) == 0xC0) {
        need = 2;
        r = c0 & 0x1F;
        min = 0x80;
      } else if ((c0 & 0xF0) == 0xE0) {
        need = 3;
        r = c0 & 0x0F;
        min = 0x800;
      } else if ((c0 & 0xF8) == 0xF0) {
        need = 4;
        r = c0 & 0x07;
        min = 0x10000;
      } else {
        need = 0;
        r = 0;
        min = 0;
        bad = true;
      }
      if (!bad) {
        if (i + need > s.size()) bad = true;
        for (size_t k = 1; !bad && k < need; k++) {
          auto ck = static_cast<uint8_t>(s[i + k]);
          if ((ck & 0xC0) != 0x80) bad = true;
          r = (r << 6) | (ck & 0x3F);
        }
        if (!bad && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) bad = true;
        if (!bad) size = need;
      }
      // A value above 0x7d, so that a bad byte enters the branch below, where the scan ends with
      // {false, false}.
      if (bad) r = 0xFFFD;
    }
    i += size;
    // Plain printable ASCII needs no flag. Backslash and tilde (0x7e) are treated as needing it,
    // because some legacy encodings such as Shift-JIS show other characters there; "a~b" gives
    // {true, true}.
    if (r < 0x20 || r > 0x7d || r == 0x5c) {
      if (bad) return {false, false};
      require = true;
    }
  }
  return {true, require};
}

void FileHeader::SetModTime(Time t) {
  // Setting Modified as well makes Create derive the same MS-DOS fields again, with zone 0, and
  // add the UTC extra field.
  Modified = t;
  ModifiedZoneOffset = 0;
  ToMsDos(t, 0, &ModifiedDate, &ModifiedTime);
}

Time FileHeader::ModTime() const {
  int64_t year = 1980 + ModifiedDate / 512;
  unsigned month = (ModifiedDate / 32) % 16;
  unsigned day = ModifiedDate % 32;
  int64_t hour = ModifiedTime / 2048;
  int64_t minute = (ModifiedTime / 32) % 64;
  int64_t second = 2 * (ModifiedTime % 32);
  // The DOS fields can hold values out of range (month 0 or 13 to 15, day 0
  // or 31 in a short month, hour 24 to 31, minute 60 to 63): they roll over
  // into the neighbouring month or year, counted from the first of the year.
  int64_t y = year + (static_cast<int64_t>(month) - 1) / 12;
  // Month 13 was carried into the next year above and gives mo 12, reduced to January below. Month
  // 0 gives -1 and becomes December of the year before. With both fields zero the result is
  // 1979-11-30, as day 0 steps back once more.
  int64_t mo = static_cast<int64_t>(month) - 1;
  if (mo < 0) {
    y -= 1;
    mo += 12;
  }
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo % 12 + 1), 1) + static_cast<int64_t>(day) - 1;
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  return Time(std::chrono::seconds(secs));
}

void FileHeader::SetMode(uint32_t mode) {
  // Marks the high half of ExternalAttrs as Unix mode bits for Mode(); the version byte is kept.
  CreatorVersion = static_cast<uint16_t>((CreatorVersion & 0xff) | (kCreatorUnix << 8));
  // Replaces the old attributes. A regular file with 0644 gives 0x81A40000; the MS-DOS bits in the
  // low half repeat directory and read-only for readers that know just those.
  ExternalAttrs = UnixModeToZip(mode) << 16;
  if ((mode & S_IFMT) == S_IFDIR) ExternalAttrs |= kMsdosDir;
  if ((mode & 0200) == 0) ExternalAttrs |= kMsdosReadOnly;
}

uint32_t FileHeader::Mode() const {
  uint32_t mode = 0;
  // The high byte names the system that wrote the attributes and so decides which half to read. An
  // unknown system yields no permissions.
  switch (CreatorVersion >> 8) {
    case kCreatorUnix:
    case kCreatorMacOSX:
      mode = ZipModeToUnix(ExternalAttrs >> 16);
      break;
    case kCreatorNTFS:
    case kCreatorVFAT:
    case kCreatorFAT:
      mode = MsdosModeToUnix(ExternalAttrs);
      break;
    default:
      break;
  }
  // A trailing slash overrides whatever type the attributes claim, and the permission bits stay.
  if (EndsWithSlash(Name)) mode = (mode & ~static_cast<uint32_t>(S_IFMT)) | S_IFDIR;
  return mode;
}

}  // namespace quernpack
