// The compressed backends: each segment is an S2 stream (64 KiB blocks
// through the page cache, 512 KiB blocks with O_DIRECT) compressed in
// parallel, with the seek index appended when the segment is closed. Their
// reader seeks by uncompressed offset through that index, and reads a
// segment without one (still being written, or whose writer died) from the
// start.
#pragma once

#include <memory>
#include <string>

#include "vfs/vfs.h"

namespace vfs {

class S2 : public Filesystem {
 public:
  base::Result<std::unique_ptr<WriteFlushCloser>> Create(const std::string& name,
                                                         int64_t bufferSize) const override;
  std::string Extension() const override { return ".s2"; }
  base::Result<std::unique_ptr<ReadSeekCloser>> Open(const std::string& name) const override;
};

class DioS2 : public Filesystem {
 public:
  // Refuses a buffer size that is not a multiple of the file's direct-I/O
  // alignment, as "dio_direct" does.
  base::Result<std::unique_ptr<WriteFlushCloser>> Create(const std::string& name,
                                                         int64_t bufferSize) const override;
  std::string Extension() const override { return ".s2"; }
  base::Result<std::unique_ptr<ReadSeekCloser>> Open(const std::string& name) const override;
};

std::shared_ptr<const Filesystem> NewS2();
std::shared_ptr<const Filesystem> NewDioS2();

// Opens an S2 segment for reading (what both backends' Open do).
base::Result<std::unique_ptr<ReadSeekCloser>> OpenS2(const std::string& path);

// The length an S2 segment can be cut to that still holds its first `end`
// uncompressed bytes: the end of the chunk that holds the last of them, or
// the whole file when the stream was closed (it ends with its seek index).
base::Result<uint64_t> S2LengthHolding(const std::string& path, uint64_t end);

// Registers "s2" and "dio_s2".
void RegisterS2Backends();

}  // namespace vfs
