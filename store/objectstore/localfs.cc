#include "objectstore/localfs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>

#include "base/dirlist.h"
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
  for (int i = 0; i < 10; i++) {
    s.push_back(kDigits[v % 36]);
    v /= 36;
  }
  return s;
}

}  // namespace

base::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::SysError("mkdir " + dir, ENOTDIR);
  }
  std::string parent = base::DirPath(dir);
  if (parent != dir && parent != "." && parent != "/") {
    BASE_RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another task may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::SysError("mkdir " + dir, err);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<TempFile>> TempFile::Create(const std::string& path, mode_t mode) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string tmp = path + ".tmp-" + RandomSuffix();
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::unique_ptr<TempFile>(new TempFile(path, std::move(tmp), fd));
    if (errno != EEXIST) return base::SysError("open " + tmp, errno);
  }
  return base::SysError("open " + path + ".tmp-*", EEXIST);
}

TempFile::~TempFile() { (void)Close(); }

base::IOResult TempFile::Write(base::Bytes data) {
  if (fd_ < 0) return {0, base::Error("write " + tmp_ + ": file already closed", base::ErrorKind::Closed)};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, base::SysError("write " + tmp_, errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, std::nullopt};
}

base::Status TempFile::Commit() {
  if (fd_ < 0) return base::Error("close " + tmp_ + ": file already closed", base::ErrorKind::Closed);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    base::Error e = base::SysError("close " + tmp_, errno);
    ::unlink(tmp_.c_str());
    return e;
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    base::Error e = base::SysError("rename " + tmp_ + " " + path_, errno);
    ::unlink(tmp_.c_str());
    return e;
  }
  return base::Ok();
}

base::Status TempFile::Close() {
  if (fd_ < 0) return base::Ok();
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
  return base::Ok();
}

base::Status WriteFileReplacing(const std::string& path, std::string_view data, mode_t mode) {
  auto f = TempFile::Create(path, mode);
  if (!f.ok()) return f.error();
  base::IOResult w = (*f)->Write(base::AsBytes(data));
  if (!w.ok()) return *w.err;
  return (*f)->Commit();
}

base::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  return base::ListDirSorted(dir);
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

base::Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* t = ::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::SysError("mkdtemp " + tmpl, errno);
  return tmpl;
}

}  // namespace objectstore
