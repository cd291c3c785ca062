#include "objectstore/localfs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include "base/dirlist.h"
#include "base/files.h"
#include "base/path.h"

namespace objectstore {

namespace {

std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   static_cast<uint64_t>(::getpid()) << 32);
  uint64_t v = rng() ^ counter.fetch_add(1);
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (size_t i = 0; i < kTempSuffixLength; i++) {
    s.push_back(kDigits[v % 36]);
    v /= 36;
  }
  return s;
}

}  // namespace

base::Result<std::unique_ptr<TempFile>> TempFile::Create(const std::string& path, mode_t mode) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string tmp = path + kTempInfix + RandomSuffix();
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno != EEXIST) return base::SysError("open " + tmp, errno);
      continue;
    }
    // Locked while it is written, so a sweep tells it from one whose writer
    // died. A sweep that came between the creation and the lock took the
    // file for dead and removed it: then this one starts again.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(tmp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return std::unique_ptr<TempFile>(new TempFile(path, std::move(tmp), fd));
    }
    ::close(fd);
  }
  return base::SysError("open " + path + kTempInfix + "*", EEXIST);
}

bool IsTempName(std::string_view name) {
  size_t at = name.rfind(kTempInfix);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view suffix = name.substr(at + std::string_view(kTempInfix).size());
  return suffix.size() == kTempSuffixLength &&
         std::all_of(suffix.begin(), suffix.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::vector<std::string> RemoveDeadTemporaries(const std::string& dir) {
  std::vector<std::string> removed;
  auto names = base::ListDirSorted(dir);
  if (!names.ok()) return removed;
  for (const std::string& name : *names) {
    if (!IsTempName(name)) continue;
    std::string path = base::JoinPaths(dir, name);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // Held: its writer lives. Where locks cannot be taken at all, every
    // temporary counts as held.
    struct stat held {}, named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
        ::unlink(path.c_str()) == 0) {
      removed.push_back(path);
    }
    ::close(fd);
  }
  return removed;
}

TempFile::~TempFile() { (void)Close(); }

base::IOResult TempFile::Write(base::Bytes data) {
  if (fd_ < 0) return {0, base::FileClosed("write", tmp_)};
  return base::WriteFd(fd_, data, tmp_);
}

base::Status TempFile::Commit() {
  if (fd_ < 0) return base::FileClosed("close", tmp_);
  int fd = fd_;
  fd_ = -1;
  // The lock stays with a second descriptor until the rename: unlocked
  // under its temporary name, the file would look dead to a sweep. The
  // close still reports what the file system could not write.
  int keep = ::dup(fd);
  if (keep < 0) {
    base::Error e = base::SysError("close " + tmp_, errno);
    ::unlink(tmp_.c_str());
    ::close(fd);
    return e;
  }
  base::Status s = base::Ok();
  if (::close(fd) != 0) {
    s = base::SysError("close " + tmp_, errno);
  } else if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    s = base::SysError("rename " + tmp_ + " " + path_, errno);
  }
  if (!s.ok()) ::unlink(tmp_.c_str());
  ::close(keep);
  return s;
}

base::Status TempFile::Close() {
  if (fd_ < 0) return base::Ok();
  ::unlink(tmp_.c_str());
  ::close(fd_);
  fd_ = -1;
  return base::Ok();
}

base::Status WriteFileReplacing(const std::string& path, std::string_view data, mode_t mode) {
  auto f = TempFile::Create(path, mode);
  if (!f.ok()) return f.error();
  base::IOResult w = (*f)->Write(base::AsBytes(data));
  if (!w.ok()) return *w.err;
  return (*f)->Commit();
}

base::Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* t = ::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::SysError("mkdtemp " + tmpl, errno);
  return tmpl;
}

}  // namespace objectstore
