/*
 * Wraps file-system calls so that failures come back as error values with the path or name in
 * their text. Both public writes go through one loop, which uses write when the offset is null and
 * pwrite otherwise. MkdirAll climbs to a parent that exists and then creates downwards.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/path.h"

namespace base {

namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

IOResult WriteOut(int fd, Bytes data, const int64_t* offset, std::string_view name) {
  size_t done = 0;
  while (done < data.size()) {
    // With an offset, each round writes at offset + done: if 60 of 100 bytes at 4096 are taken,
    // the other 40 go to 4156.
    ssize_t n = offset == nullptr ? ::write(fd, data.data() + done, data.size() - done)
                                  : ::pwrite(fd, data.data() + done, data.size() - done,
                                             static_cast<off_t>(*offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {done, SysError(fmt::format("write {}", name), n < 0 ? errno : ENOSPC)};
    done += static_cast<size_t>(n);
  }
  return {done, std::nullopt};
}

}  // namespace

Result<int> CreateUnnamedTemporary() {
  const char* t = ::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  // O_TMPFILE takes the directory itself; any failure, whatever its errno, leads to the named file
  // below.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: the name goes right after the
  // file is made.
  std::string tmpl = dir + "/pcapXXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return SysError("create temporary file in " + dir, errno);
  ::unlink(tmpl.c_str());
  return fd;
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir " + dir, ENOTDIR);
  }
  std::string parent = DirPath(dir);
  if (parent != dir && parent != "." && parent != "/") BASE_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Kept before IsDir(), whose stat may overwrite errno.
    int err = errno;
    // EEXIST although the stat above failed can mean that another maker came in between, or that a
    // link pointing nowhere holds the name.
    if (err == EEXIST && IsDir(dir)) return Ok();
    return SysError("mkdir " + dir, err == EEXIST ? ENOTDIR : err);
  }
  return Ok();
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Errorf("remove {}: {}", path, ec.message());
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Any lstat failure counts as absent, also one for lack of search permission on a parent.
  return ::lstat(path.c_str(), &st) == 0;
}

IOResult WriteFd(int fd, Bytes data, std::string_view name) { return WriteOut(fd, data, nullptr, name); }

IOResult WriteFdAt(int fd, Bytes data, int64_t offset, std::string_view name) {
  return WriteOut(fd, data, &offset, name);
}

}  // namespace base
