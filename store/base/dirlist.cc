#include "base/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace base {

namespace {

// `subdirsOnly` keeps directories and links to one; an entry that vanishes
// while it is looked at is left out.
Result<std::vector<std::string>> List(const std::string& dir, bool subdirsOnly) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("open " + dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (subdirsOnly) {
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st {};
        isDir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      if (!isDir) {
        errno = 0;
        continue;
      }
    }
    names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return SysError("readdirent " + dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> ListDirSorted(const std::string& dir) { return List(dir, false); }

Result<std::vector<std::string>> ListSubdirsSorted(const std::string& dir) { return List(dir, true); }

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
