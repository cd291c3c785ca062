#include "base/atomicfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace base {

namespace {

Status WriteFd(int fd, const uint8_t* p, size_t n, const std::string& path, size_t* written) {
  *written = 0;
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write " + path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
    *written += static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view tmp_suffix, bool sync) {
  std::string tmp = path + std::string(tmp_suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open " + tmp, errno);
  size_t written;
  Status s = WriteFd(fd, reinterpret_cast<const uint8_t*>(data.data()), data.size(), tmp, &written);
  if (s.ok() && sync && ::fsync(fd) != 0) s = SysError("fsync " + tmp, errno);
  if (::close(fd) != 0 && s.ok()) s = SysError("close " + tmp, errno);
  if (s.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) s = SysError("rename " + tmp + " " + path, errno);
  // Nobody takes a half-written file (a full disk leaves an empty one).
  if (!s.ok()) ::unlink(tmp.c_str());
  return s;
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(const std::string& path, mode_t mode,
                                       std::string_view tmp_suffix) {
  std::string tmp = path + std::string(tmp_suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open " + tmp, errno);
  return std::unique_ptr<AtomicFile>(new AtomicFile(path, std::move(tmp), fd));
}

AtomicFile::AtomicFile(std::string path, std::string tmp, int fd)
    : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}

AtomicFile::~AtomicFile() { (void)Close(); }

IOResult AtomicFile::Write(Bytes data) {
  if (done_) return {0, FileClosed("write", tmp_)};
  size_t written;
  Status s = WriteFd(fd_, data.data(), data.size(), tmp_, &written);
  if (!s.ok()) return {written, s.error()};
  return {written, std::nullopt};
}

Status AtomicFile::Commit(bool sync) {
  if (done_) return FileClosed("commit", tmp_);
  done_ = true;
  Status s;
  if (sync && ::fsync(fd_) != 0) s = SysError("fsync " + tmp_, errno);
  if (::close(fd_) != 0 && s.ok()) s = SysError("close " + tmp_, errno);
  fd_ = -1;
  if (s.ok() && ::rename(tmp_.c_str(), path_.c_str()) != 0) {
    s = SysError("rename " + tmp_ + " " + path_, errno);
  }
  if (!s.ok()) ::unlink(tmp_.c_str());
  return s;
}

Status AtomicFile::Close() {
  if (done_) return Ok();
  done_ = true;
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
  return Ok();
}

}  // namespace base
