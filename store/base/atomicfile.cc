/*
 * Puts a file in place by writing a temporary one beside it and renaming that over the final path,
 * either in one call or piece by piece. For the second way, Create opens the temporary file, Write
 * appends to it, and Commit or Close ends the work. Whichever of these two comes first sets done_,
 * so the descriptor is closed once and the destructor's Close changes nothing after a Commit.
 */
#include "base/atomicfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"

namespace base {

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view tmp_suffix, bool sync) {
  std::string tmp = path + std::string(tmp_suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open " + tmp, errno);
  Status s;
  if (IOResult w = WriteFd(fd, AsBytes(data), tmp); !w.ok()) s = *w.err;
  if (s.ok() && sync && ::fsync(fd) != 0) s = SysError("fsync " + tmp, errno);
  // Closes even after a failed write or sync, to release the descriptor, but an earlier error is
  // the one returned.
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
  return WriteFd(fd_, data, tmp_);
}

Status AtomicFile::Commit(bool sync) {
  if (done_) return FileClosed("commit", tmp_);
  // Set before any step that can fail, so a failed commit is final too: later calls no longer
  // touch the descriptor.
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
