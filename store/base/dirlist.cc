#include "base/dirlist.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace base {

Result<std::vector<std::string>> ListDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("open " + dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return SysError("readdirent " + dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace base
