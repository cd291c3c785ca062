/*
 * Sizes a file with fstat and maps that many bytes, closing the descriptor whether or not the
 * mapping succeeds.
 */
#include "base/mmapfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {

Result<FileMapping> MapFileReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return SysError("stat " + path, err);
  }
  FileMapping m;
  m.size = static_cast<size_t>(st.st_size);
  // mmap rejects a zero length, so an empty file returns null data and size 0.
  if (m.size > 0) {
    void* p = ::mmap(nullptr, m.size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return SysError("mmap " + path, err);
    }
    m.data = static_cast<const uint8_t*>(p);
  }
  ::close(fd);
  return m;
}

}  // namespace base
