// Plain-file plumbing shared by the segment backends and the index writers:
// a descriptor-backed writer and reader, a write buffer, and the buffer of a
// file written with O_DIRECT, which keeps every write to it whole and
// aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// write and flush reports it). A large write into an empty buffer goes
// straight through.
class BufferedWriter {
 public:
  // size <= 0 means 4096.
  BufferedWriter(base::Writer* inner, int64_t size);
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
  uint8_t* buf_;
  size_t n_ = 0;
  std::optional<base::Error> err_;
};

// The buffer of a file written with O_DIRECT, at the file's end: offsets,
// lengths and memory of every write are whole direct-I/O blocks. A full
// buffer goes out whole once more comes. Flush() writes what it holds short
// of that as well: its whole blocks, and its last block padded out, which is
// written again as it fills; so what a flush wrote stays in the file
// whatever becomes of the process, as it does through the page cache.
// Close() writes the rest through the page cache and sets the file's length:
// a closed file holds no padding. The first write error sticks. It writes to
// a descriptor it does not own.
class DirectIOWriter : public base::Writer {
 public:
  // Fills `buf[n..end)` with padding and gives `end`, a multiple of `block`
  // not below `n`.
  using PadFunc = size_t (*)(uint8_t* buf, size_t n, size_t block);
  static size_t ZeroPad(uint8_t* buf, size_t n, size_t block);

  // `bufferSize` <= 0 means 4096; it must be a multiple of the file's
  // direct-I/O block (CreateDirectIOFile checks). `written` is told of the
  // bytes that reach the file for the first time.
  DirectIOWriter(int fd, std::string name, int64_t bufferSize, PadFunc pad = ZeroPad,
             std::function<void(size_t)> written = {});
  ~DirectIOWriter() override;
  DirectIOWriter(const DirectIOWriter&) = delete;
  DirectIOWriter& operator=(const DirectIOWriter&) = delete;

  base::IOResult Write(base::Bytes data) override;
  // Writes what is not yet in the file, padded. `extra` goes into the file
  // after it without being taken: bytes that the next writes replace.
  base::Status Flush(base::Bytes extra = {});
  // From Hold() until Release() nothing in the file is written over: the
  // buffer grows instead of going out, and Release() writes it all, padded.
  void Hold() { held_ = true; }
  bool Holding() const { return held_; }
  base::Status Release();

  // The close, in two steps: clears O_DIRECT on the descriptor (0, or the
  // error number), then writes the rest and sets the file's length.
  int ClearDirectIO();
  base::Status WriteRest();

  size_t Size() const { return size_; }
  size_t Align() const { return align_; }
  // Room left before a write makes the buffer go out.
  size_t Available() const { return n_ < size_ ? size_ - n_ : 0; }
  // Bytes taken that are not yet in the file.
  size_t Pending() const { return n_ - onDisk_; }
  // Bytes of memory the buffer holds.
  size_t Memory() const { return cap_; }

 private:
  base::Status Out(const uint8_t* p, size_t n, uint64_t at);
  uint8_t* AlignedAlloc(size_t n) const;
  void Reserve(size_t cap);
  void Compact();

  int fd_;
  std::string name_;
  size_t size_;
  size_t align_;
  PadFunc pad_;
  std::function<void(size_t)> written_;
  uint8_t* buf_ = nullptr;
  size_t cap_ = 0;
  size_t n_ = 0;        // bytes in the buffer
  size_t onDisk_ = 0;   // of which already in the file
  uint64_t base_ = 0;   // the file offset of the buffer's first byte
  uint64_t counted_ = 0;  // the file's bytes told to `written_`
  bool held_ = false;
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

// Gives back the blocks allocated to an open file past its end (see
// Preallocation), up to byte `to` when known, else as many as the file has;
// its times stay as they were.
void GiveBackPastEnd(int fd, uint64_t to = 0);
// The same for the file at `path`, when it can be opened for writing.
void GiveBackPastEnd(const std::string& path);

}  // namespace vfs
