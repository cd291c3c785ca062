// Plain-file plumbing shared by the segment backends and the index writers:
// a descriptor-backed writer and reader, and a write buffer that can keep
// every write to the file whole and aligned, as O_DIRECT requires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace vfs {

// Writes to a descriptor it owns; Close() closes it once.
class FdWriteCloser : public base::WriteCloser {
 public:
  FdWriteCloser(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FdWriteCloser() override;
  FdWriteCloser(const FdWriteCloser&) = delete;
  FdWriteCloser& operator=(const FdWriteCloser&) = delete;

  base::IOResult Write(base::Bytes data) override;
  base::Status Close() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// A read-only, seekable file.
class ReadSeekCloser : public base::ReadCloser {
 public:
  // whence is SEEK_SET, SEEK_CUR or SEEK_END; gives the new offset.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class FdReadSeekCloser : public ReadSeekCloser {
 public:
  FdReadSeekCloser(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FdReadSeekCloser() override;
  FdReadSeekCloser(const FdReadSeekCloser&) = delete;
  FdReadSeekCloser& operator=(const FdReadSeekCloser&) = delete;

  base::IOResult Read(base::MutableBytes buf) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Status Close() override;

 private:
  int fd_;
  std::string name_;
};

// Blocks allocated to a file ahead of what it holds, so that the writes
// into them cannot find the disk full: a writer asks for them before it
// takes what it will write, and learns of a full disk then, when nothing
// is lost yet. What lies beyond the file's end is given back at its close.
// On a file system that cannot allocate ahead it does nothing.
class Preallocation {
 public:
  // Allocates in steps of at least `step` bytes.
  Preallocation(int fd, std::string name, uint64_t step) : fd_(fd), name_(std::move(name)), step_(step) {}

  // Blocks up to at least byte `end` of the file. A full disk fails with
  // "reserve <name>: No space left on device".
  base::Status Ensure(uint64_t end);
  // Gives back the blocks beyond the file's end, once it is complete.
  void Release();

 private:
  int fd_;
  std::string name_;
  uint64_t step_;
  uint64_t to_ = 0;
  bool supported_ = true;
};

// Opens `path` read-only.
base::Result<std::unique_ptr<FdReadSeekCloser>> OpenReadOnly(const std::string& path);

// A write buffer in front of another writer: bytes collect until the buffer
// cannot take the next write, and the first write error sticks (every later
// write and flush reports it). In aligned mode the memory is aligned and the inner
// writer only ever sees whole buffers (no large write bypasses the buffer),
// until Flush() writes the last, partial one.
class BufferedWriter {
 public:
  // size <= 0 means 4096. align 0: plain mode.
  BufferedWriter(base::Writer* inner, int64_t size, size_t align = 0);
  ~BufferedWriter();
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  base::IOResult Write(base::Bytes data);
  base::Status Flush();

  size_t Size() const { return size_; }
  size_t Buffered() const { return n_; }
  size_t Available() const { return size_ - n_; }

 private:
  base::Status WriteOut();

  base::Writer* inner_;
  size_t size_;
  bool aligned_;
  uint8_t* buf_;
  size_t n_ = 0;
  std::optional<base::Error> err_;
};

// The alignment of file offsets and lengths that direct I/O needs for files
// under `dir`, learnt from a probe file made there and removed again. Fails
// when the file system refuses O_DIRECT.
base::Result<size_t> DirectIOAlignment(const std::string& dir);

// The same for an open file.
size_t DirectIOAlignmentOf(int fd);

// Creates `name` exclusively (an existing file is never truncated) for
// O_DIRECT writes through a buffer of `bufferSize` bytes (4096 when not
// positive) and returns its descriptor. When the file's direct-I/O block
// does not divide the buffer size, the file just made is removed again and
// the call fails.
base::Result<int> CreateDirectIOFile(const std::string& name, int64_t bufferSize);

// Memory alignment used for every direct-I/O buffer; covers what Linux
// block devices ask for.
inline constexpr size_t kDirectIOMemoryAlign = 4096;

}  // namespace vfs
