// File helpers that the object-store tier shares: files fetched or uploaded
// under a temporary name and renamed into place, so a transfer that breaks
// off never leaves a truncated file under the final name.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace objectstore {

// Temporary names are the final name, kTempInfix and kTempSuffixLength
// letters and digits.
inline constexpr const char* kTempInfix = ".tmp-";
inline constexpr size_t kTempSuffixLength = 10;

// A file written under a unique temporary name beside `path` and renamed to
// `path` by Commit(). Destroying or closing it uncommitted removes the
// temporary file. Its writer holds a lock on it until then, so a temporary
// found unlocked was left by a writer that died (killed mid-transfer).
class TempFile : public base::WriteCloser {
 public:
  static base::Result<std::unique_ptr<TempFile>> Create(const std::string& path, mode_t mode);
  ~TempFile() override;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  base::IOResult Write(base::Bytes data) override;
  // Closes the file and renames it into place.
  base::Status Commit();
  // Abandons the file.
  base::Status Close() override;
  int fd() const { return fd_; }
  const std::string& TempPath() const { return tmp_; }

 private:
  TempFile(std::string path, std::string tmp, int fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  std::string path_;
  std::string tmp_;
  int fd_;
};

// Removes the temporaries in `dir` whose writers died, and only those: one
// that a live writer holds, in this process or another, stays. Gives the
// paths removed.
std::vector<std::string> RemoveDeadTemporaries(const std::string& dir);
bool IsTempName(std::string_view name);

// Writes `data` to `path` through a TempFile.
base::Status WriteFileReplacing(const std::string& path, std::string_view data, mode_t mode);

// A fresh directory in the system's temporary directory whose name begins
// with `prefix`.
base::Result<std::string> MakeTempDir(std::string_view prefix);

}  // namespace objectstore
