/*
 * Reads, writes and reserves space in files through raw descriptors, with one writer that batches
 * small writes and one that writes whole aligned blocks for direct I/O. Both buffering writers
 * keep their first error and return it from later writes and flushes, so a failed stream never
 * resumes past a gap. The direct writer tracks which part of its buffer is already in the file, so
 * a flushed partial block can be written again at the same offset as it fills. Neither buffering
 * writer flushes on destruction: the last bytes need an explicit flush, or the direct writer's
 * final write.
 */
#include "vfs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/files.h"

namespace vfs {

FdWriteCloser::~FdWriteCloser() {
  if (fd_ >= 0) ::close(fd_);
}

base::IOResult FdWriteCloser::Write(base::Bytes data) {
  if (fd_ < 0) return {0, base::FileClosed("write", name_)};
  return base::WriteFd(fd_, data, name_);
}

base::Status FdWriteCloser::Close() {
  if (fd_ < 0) return base::FileClosed("close", name_);
  int fd = fd_;
  // Cleared before the close, so that a second Close reports a closed file and the destructor
  // cannot close a number the system has since handed to another file. EINTR counts as closed
  // because Linux frees the descriptor even then.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return base::SysError("close " + name_, errno);
  return base::Ok();
}

FdReadSeekCloser::~FdReadSeekCloser() {
  if (fd_ >= 0) ::close(fd_);
}

base::IOResult FdReadSeekCloser::Read(base::MutableBytes buf) {
  if (fd_ < 0) return {0, base::FileClosed("read", name_)};
  // A zero-length read returns 0, which the check below would take for the end of the stream.
  if (buf.empty()) return {0, std::nullopt};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, base::SysError("read " + name_, errno)};
    }
    if (n == 0) return {0, base::EndOfStream()};
    return {static_cast<size_t>(n), std::nullopt};
  }
}

base::Result<int64_t> FdReadSeekCloser::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return base::SysError("seek " + name_, errno);
  return static_cast<int64_t>(r);
}

base::Status FdReadSeekCloser::Close() {
  if (fd_ < 0) return base::FileClosed("close", name_);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return base::SysError("close " + name_, errno);
  return base::Ok();
}

base::Result<std::unique_ptr<FdReadSeekCloser>> OpenReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::SysError("open " + path, errno);
  return std::make_unique<FdReadSeekCloser>(fd, path);
}

// Reserves blocks up to `end` without changing the file's length. `to_` is the end of what is
// already reserved, so calls that stay below it cost no system call.
base::Status Preallocation::Ensure(uint64_t end) {
  if (!supported_ || end <= to_) return base::Ok();
  // Reserves a step beyond the need first, so the next calls are free. With to_ 1000, end 1500 and
  // step_ 4000 it asks for 1000 to 5500, and on a full disk only for 1000 to 1500.
  for (uint64_t want : {end + step_, end}) {
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(to_), static_cast<off_t>(want - to_)) == 0) {
      to_ = want;
      return base::Ok();
    }
    int err = errno;
    // A file system without fallocate is no error: the file simply grows as it is written, and
    // later calls to Ensure and Release do nothing.
    if (err == EOPNOTSUPP || err == ENOSYS) {
      supported_ = false;
      return base::Ok();
    }
    // A step too many for what is left: try the bare need.
    if (err != ENOSPC || want == end) return base::SysError("reserve " + name_, err);
  }
  return base::Ok();
}

void Preallocation::Release() {
  if (!supported_ || to_ == 0) return;
  GiveBackPastEnd(fd_, to_);
  to_ = 0;
}

void GiveBackPastEnd(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  GiveBackPastEnd(fd);
  ::close(fd);
}

// Frees blocks reserved past the file's end, up to offset `to`. With `to` 0 the extent is unknown
// and is worked out from the block count.
void GiveBackPastEnd(int fd, uint64_t to) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (to == 0) {
    // Only a file with blocks past its end is touched.
    uint64_t block = st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : 4096;
    // st_blocks counts units of 512 bytes whatever the block size. A file of 5000 bytes with
    // 4096-byte blocks needs 8192; if 12288 are allocated, the surplus is freed up to 5000 + 12288
    // + 4096 = 21384.
    uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    if (allocated <= (size + block - 1) / block * block) return;
    to = size + allocated + block;
  }
  if (to <= size) return;
  // File systems differ in which of the two frees blocks past the end: a
  // truncate to the same length does on some, a hole past it on others.
  (void)::ftruncate(fd, static_cast<off_t>(size));
  (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size),
                    static_cast<off_t>(to - size));
  // The truncate and the hole can change the modification time though no content changed, so the
  // times read at the start are put back.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(fd, times);
}

BufferedWriter::BufferedWriter(base::Writer* inner, int64_t size)
    : inner_(inner), size_(size > 0 ? static_cast<size_t>(size) : 4096) {
  buf_ = static_cast<uint8_t*>(std::malloc(size_));
  if (buf_ == nullptr) throw std::bad_alloc();
}

BufferedWriter::~BufferedWriter() { std::free(buf_); }

base::Status BufferedWriter::WriteOut() {
  if (err_) return *err_;
  if (n_ == 0) return base::Ok();
  base::IOResult r = inner_->Write(base::Bytes(buf_, n_));
  // After a short write the unwritten tail moves to the front, so the buffer again starts with the
  // next byte due.
  if (r.n > 0 && r.n < n_) std::memmove(buf_, buf_ + r.n, n_ - r.n);
  n_ -= std::min(r.n, n_);
  if (r.err) {
    err_ = r.err;
    return *err_;
  }
  return base::Ok();
}

// Returns how many bytes of `p` were taken, whether buffered or written. With a 4096-byte buffer
// holding 4000, a write of 5000 copies 96, writes the buffer out, then passes the other 4904
// straight to `inner_`.
base::IOResult BufferedWriter::Write(base::Bytes p) {
  size_t nn = 0;
  while (p.size() > Available() && !err_) {
    size_t n;
    if (n_ == 0) {
      // A large write into an empty buffer goes straight through.
      base::IOResult r = inner_->Write(p);
      n = r.n;
      if (r.err) err_ = r.err;
    } else {
      n = Available();
      std::memcpy(buf_ + n_, p.data(), n);
      n_ += n;
      (void)WriteOut();
    }
    nn += n;
    p = p.subspan(n);
  }
  if (err_) return {nn, err_};
  std::memcpy(buf_ + n_, p.data(), p.size());
  n_ += p.size();
  return {nn + p.size(), std::nullopt};
}

base::Status BufferedWriter::Flush() { return WriteOut(); }

// Rounds `n` up to a whole block and zeroes the gap, so `buf` needs room up to there: 5000 with
// 4096-byte blocks gives 8192. A multiple of the block stays as it is.
size_t DirectIOWriter::ZeroPad(uint8_t* buf, size_t n, size_t block) {
  size_t end = (n + block - 1) / block * block;
  std::memset(buf + n, 0, end - n);
  return end;
}

DirectIOWriter::DirectIOWriter(int fd, std::string name, int64_t bufferSize, PadFunc pad,
                       std::function<void(size_t)> written)
    : fd_(fd),
      name_(std::move(name)),
      size_(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 4096),
      align_(DirectIOAlignmentOf(fd)),
      pad_(pad),
      written_(std::move(written)) {
  // Room for the padding of a full buffer, which may take one block more.
  Reserve(size_ + 2 * align_);
}

DirectIOWriter::~DirectIOWriter() { std::free(buf_); }

uint8_t* DirectIOWriter::AlignedAlloc(size_t n) const {
  void* p = nullptr;
  n = (n + align_ - 1) / align_ * align_;
  if (::posix_memalign(&p, std::max(kDirectIOMemoryAlign, align_), n) != 0) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

// Moves the buffer to one of `cap` bytes, larger or smaller. Only the first `n_` bytes are carried
// over, so `cap` must not be below `n_`.
void DirectIOWriter::Reserve(size_t cap) {
  cap = (cap + align_ - 1) / align_ * align_;
  if (cap == cap_) return;
  uint8_t* p = AlignedAlloc(cap);
  if (buf_ != nullptr) std::memcpy(p, buf_, n_);
  std::free(buf_);
  buf_ = p;
  cap_ = cap;
}

base::Status DirectIOWriter::Out(const uint8_t* p, size_t n, uint64_t at) {
  base::IOResult w = base::WriteFdAt(fd_, base::Bytes(p, n), static_cast<int64_t>(at), name_);
  if (!w.ok()) {
    err_ = w.err;
    return *err_;
  }
  return base::Ok();
}

// buf_[0] lies at file offset `base_`, and the first `onDisk_` of the `n_` buffered bytes are
// already written. A full buffer goes out only when more bytes arrive; while `held_` is set
// nothing goes out here and the buffer grows instead.
base::IOResult DirectIOWriter::Write(base::Bytes p) {
  size_t nn = 0;
  while (!p.empty()) {
    if (err_) return {nn, err_};
    if (n_ == size_ && !held_) {
      // Full, and more comes: out it goes, but for the blocks a flush wrote.
      size_t from = onDisk_ / align_ * align_;
      // Starts at the block holding the first unwritten byte. With 4096-byte blocks, a 16384-byte
      // buffer and onDisk_ 5000, it writes 12288 bytes from offset 4096, replacing the padding
      // that followed byte 5000.
      if (base::Status s = Out(buf_ + from, size_ - from, base_ + from); !s.ok()) return {nn, s.error()};
      base_ += size_;
      n_ = onDisk_ = 0;
      // Flushed bytes were reported already, so only the excess over `counted_` is: after a flush
      // at 5000, a buffer full at 16384 reports 11384.
      if (written_ && base_ > counted_) written_(base_ - counted_);
      counted_ = std::max(counted_, base_);
    }
    size_t take;
    if (held_) {
      if (n_ + p.size() + 2 * align_ > cap_) Reserve(std::max(2 * cap_, n_ + p.size() + 2 * align_));
      take = p.size();
    } else {
      take = std::min(p.size(), size_ - n_);
    }
    std::memcpy(buf_ + n_, p.data(), take);
    n_ += take;
    nn += take;
    p = p.subspan(take);
  }
  return {nn, std::nullopt};
}

// Writes what is pending, padded to whole blocks, and leaves `n_` alone, so later bytes overwrite
// the padding. `extra` lands right after the buffered bytes but is neither kept nor counted: the
// next write to that place replaces it.
base::Status DirectIOWriter::Flush(base::Bytes extra) {
  if (err_) return *err_;
  if (onDisk_ == n_ && extra.empty()) return base::Ok();
  size_t from = onDisk_ / align_ * align_;
  base::Status s;
  if (extra.empty()) {
    size_t end = pad_(buf_, n_, align_);
    s = Out(buf_ + from, end - from, base_ + from);
  } else {
    // The bytes after the buffer's go out with it, from memory of their own.
    size_t len = n_ - from + extra.size();
    // Direct I/O needs aligned memory, and a separate copy keeps `extra` out of the buffer.
    std::unique_ptr<uint8_t, decltype(&std::free)> scratch(AlignedAlloc(len + 2 * align_), &std::free);
    std::memcpy(scratch.get(), buf_ + from, n_ - from);
    std::memcpy(scratch.get() + (n_ - from), extra.data(), extra.size());
    size_t end = pad_(scratch.get(), len, align_);
    s = Out(scratch.get(), end, base_ + from);
  }
  if (!s.ok()) return s;
  onDisk_ = n_;
  uint64_t end = base_ + n_;
  if (written_ && end > counted_) written_(end - counted_);
  counted_ = std::max(counted_, end);
  if (held_) Compact();
  return base::Ok();
}

// Drops the whole blocks at the front, which must be on disk already. With 4096-byte blocks and n_
// 9000, 8192 bytes go, 808 stay and `base_` moves on by 8192, so it stays block-aligned.
void DirectIOWriter::Compact() {
  // The last, partial block stays: it is written again as it fills.
  size_t keep = n_ % align_;
  size_t drop = n_ - keep;
  if (drop > 0) std::memmove(buf_, buf_ + drop, keep);
  base_ += drop;
  n_ = keep;
  onDisk_ -= std::min(onDisk_, drop);
  // Gives back what the buffer grew by while held. This must follow the update of `n_`, since
  // Reserve copies `n_` bytes into the smaller buffer.
  if (cap_ > size_ + 2 * align_) Reserve(size_ + 2 * align_);
}

base::Status DirectIOWriter::Release() {
  if (!held_) return base::Ok();
  base::Status s = Flush();
  // Flush returns early when nothing is new, without compacting, so it is done here too. After a
  // failed flush the buffer may exceed `size_`, but `err_` stops Write before that matters.
  if (s.ok()) Compact();
  held_ = false;
  return s;
}

int DirectIOWriter::ClearDirectIO() {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return errno;
  return 0;
}

// Writes the tail at its exact length, without padding. Direct I/O generally refuses such a
// length, so ClearDirectIO has to succeed first. If a flush had padded 9000 bytes to 12288, the
// file is cut back to 9000.
base::Status DirectIOWriter::WriteRest() {
  if (err_) return *err_;
  size_t from = onDisk_ / align_ * align_;
  BASE_RETURN_IF_ERROR(Out(buf_ + from, n_ - from, base_ + from));
  onDisk_ = n_;
  uint64_t end = base_ + n_;
  // Padding a flush wrote past the end goes.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > end &&
      ::ftruncate(fd_, static_cast<off_t>(end)) != 0) {
    err_ = base::SysError("truncate " + name_, errno);
    return *err_;
  }
  if (written_ && end > counted_) written_(end - counted_);
  counted_ = std::max(counted_, end);
  return base::Ok();
}

size_t DirectIOAlignmentOf(int fd) {
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about `fd` itself.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
      sx.stx_dio_offset_align > 0) {
    return sx.stx_dio_offset_align;
  }
  // Kernels that do not report it: the page size satisfies every common device.
  return 4096;
}

base::Result<int> CreateDirectIOFile(const std::string& name, int64_t bufferSize) {
  // O_EXCL makes an existing file an error, so the unlink below can only remove a file made here.
  // On success the caller owns the descriptor.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0644);
  if (fd < 0) return base::SysError("open " + name, errno);
  size_t size = bufferSize > 0 ? static_cast<size_t>(bufferSize) : 4096;
  size_t align = DirectIOAlignmentOf(fd);
  if (size % align != 0) {
    // The file was made by this call and is empty.
    ::close(fd);
    ::unlink(name.c_str());
    return base::Errorf("writer buffer size {} is not a multiple of the direct I/O block size {}",
                        size, align);
  }
  return fd;
}

base::Result<size_t> DirectIOAlignment(const std::string& dir) {
  std::string tmpl = dir + "/.dio-probe-XXXXXX";
  // mkostemp writes the name it chose into `tmpl`, which the unlink below relies on. EINVAL is how
  // a file system without direct I/O refuses the flag.
  int fd = ::mkostemp(tmpl.data(), O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EINVAL) {
      return base::Error("direct I/O (O_DIRECT) is not supported by the file system of " + dir,
                         base::ErrorKind::InvalidArgument);
    }
    return base::SysError("probe direct I/O in " + dir, err);
  }
  size_t align = DirectIOAlignmentOf(fd);
  ::close(fd);
  ::unlink(tmpl.c_str());
  return align;
}

}  // namespace vfs
