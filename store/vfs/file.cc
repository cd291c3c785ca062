#include "vfs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vfs {

FdWriteCloser::~FdWriteCloser() {
  if (fd_ >= 0) ::close(fd_);
}

base::IOResult FdWriteCloser::Write(base::Bytes data) {
  if (fd_ < 0) return {0, base::Error("write " + name_ + ": file already closed", base::ErrorKind::Closed)};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, base::SysError("write " + name_, errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, std::nullopt};
}

base::Status FdWriteCloser::Close() {
  if (fd_ < 0) return base::Error("close " + name_ + ": file already closed", base::ErrorKind::Closed);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return base::SysError("close " + name_, errno);
  return base::Ok();
}

FdReadSeekCloser::~FdReadSeekCloser() {
  if (fd_ >= 0) ::close(fd_);
}

base::IOResult FdReadSeekCloser::Read(base::MutableBytes buf) {
  if (fd_ < 0) return {0, base::Error("read " + name_ + ": file already closed", base::ErrorKind::Closed)};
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
  if (fd_ < 0) return base::Error("close " + name_ + ": file already closed", base::ErrorKind::Closed);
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

base::Status Preallocation::Ensure(uint64_t end) {
  if (!supported_ || end <= to_) return base::Ok();
  for (uint64_t want : {end + step_, end}) {
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(to_), static_cast<off_t>(want - to_)) == 0) {
      to_ = want;
      return base::Ok();
    }
    int err = errno;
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
  struct stat st {};
  if (!supported_ || to_ == 0 || ::fstat(fd_, &st) != 0) return;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (to_ <= size) return;
  // File systems differ in which of the two frees blocks past the end: a
  // truncate to the same length does on some, a hole past it on others.
  (void)::ftruncate(fd_, static_cast<off_t>(size));
  (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size),
                    static_cast<off_t>(to_ - size));
  to_ = size;
}

BufferedWriter::BufferedWriter(base::Writer* inner, int64_t size, size_t align)
    : inner_(inner), size_(size > 0 ? static_cast<size_t>(size) : 4096), aligned_(align != 0) {
  if (aligned_) {
    void* p = nullptr;
    size_t bytes = (size_ + align - 1) / align * align;
    if (::posix_memalign(&p, std::max(align, sizeof(void*)), bytes) != 0) throw std::bad_alloc();
    buf_ = static_cast<uint8_t*>(p);
  } else {
    buf_ = static_cast<uint8_t*>(std::malloc(size_));
    if (buf_ == nullptr) throw std::bad_alloc();
  }
}

BufferedWriter::~BufferedWriter() { std::free(buf_); }

base::Status BufferedWriter::WriteOut() {
  if (err_) return *err_;
  if (n_ == 0) return base::Ok();
  base::IOResult r = inner_->Write(base::Bytes(buf_, n_));
  if (r.n > 0 && r.n < n_) std::memmove(buf_, buf_ + r.n, n_ - r.n);
  n_ -= std::min(r.n, n_);
  if (r.err) {
    err_ = r.err;
    return *err_;
  }
  return base::Ok();
}

base::IOResult BufferedWriter::Write(base::Bytes p) {
  size_t nn = 0;
  while (p.size() > Available() && !err_) {
    size_t n;
    if (n_ == 0 && !aligned_) {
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

size_t DirectIOAlignmentOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
      sx.stx_dio_offset_align > 0) {
    return sx.stx_dio_offset_align;
  }
  // Kernels that do not report it: the page size satisfies every common device.
  return 4096;
}

base::Result<int> CreateDirectIOFile(const std::string& name, int64_t bufferSize) {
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
