#include "base/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace base {

namespace {

// Calls `take(entry, dirfd)` for each entry but "." and "..", in the order
// the directory gives them; a failure part-way through is an error.
template <typename Take>
Status Walk(const std::string& dir, Take take) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("open " + dir, errno);
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") take(*e, ::dirfd(d));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return SysError("readdirent " + dir, err);
  return Ok();
}

// `subdirsOnly` keeps directories and links to one; an entry that vanishes
// while it is looked at is left out.
Result<std::vector<std::string>> List(const std::string& dir, bool subdirsOnly) {
  std::vector<std::string> names;
  Status s = Walk(dir, [&](const dirent& e, int fd) {
    if (subdirsOnly) {
      bool isDir = e.d_type == DT_DIR;
      if (e.d_type == DT_UNKNOWN || e.d_type == DT_LNK) {
        struct stat st {};
        isDir = ::fstatat(fd, e.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      if (!isDir) return;
    }
    names.emplace_back(e.d_name);
  });
  if (!s.ok()) return s.error();
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> ListDirSorted(const std::string& dir) { return List(dir, false); }

Result<std::vector<std::string>> ListSubdirsSorted(const std::string& dir) { return List(dir, true); }

Result<std::vector<DirEntry>> ListDirWithStats(const std::string& dir) {
  std::vector<DirEntry> out;
  Status s = Walk(dir, [&](const dirent& e, int fd) {
    DirEntry en{e.d_name, {}};
    if (::fstatat(fd, e.d_name, &en.st, AT_SYMLINK_NOFOLLOW) == 0) out.push_back(std::move(en));
  });
  if (!s.ok()) return s.error();
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool IsDayName(std::string_view name) {
  int parts = 0;
  size_t digits = 0;
  for (char c : name) {
    if (c >= '0' && c <= '9') {
      digits++;
    } else if (c == '-' && digits > 0) {
      parts++;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && digits > 0;
}

}  // namespace base
