// Files that other tasks or processes read while they are made are written
// under a temporary name beside the final one and renamed into place, which
// the file system does atomically within one directory.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace base {

// Writes `data` to `path` + `tmp_suffix` (created or truncated with `mode`
// less the umask), then renames it to `path`. A failed rename leaves the
// temporary file behind; either step's error is returned.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                       std::string_view tmp_suffix = ".tmp", bool sync = false);

// The same for content written piece by piece.
class AtomicFile : public WriteCloser {
 public:
  static Result<std::unique_ptr<AtomicFile>> Create(const std::string& path, mode_t mode = 0644,
                                    std::string_view tmp_suffix = ".tmp");
  ~AtomicFile() override;  // abandons (removes) an uncommitted temporary file

  IOResult Write(Bytes data) override;
  // Flushes (optionally fsyncs) and renames into place.
  Status Commit(bool sync = false);
  // Close without Commit abandons the file.
  Status Close() override;

  const std::string& TempPath() const { return tmp_; }

 private:
  AtomicFile(std::string path, std::string tmp, int fd);
  std::string path_;
  std::string tmp_;
  int fd_;
  bool done_ = false;
};

}  // namespace base
