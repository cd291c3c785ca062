/*
 * Implements the byte sinks and sources over file descriptors and memory, plus the shared Status
 * values for stream errors. Failed system calls become kIo statuses that carry errno, while a read
 * that meets the end of the data succeeds with a smaller *got.
 */
#include "s2/io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace s2 {

namespace {
Status SysError(const char* what, int err) {
  return {Code::kIo, std::string(what) + ": " + std::strerror(err), err};
}
}  // namespace

Status CorruptError() { return {Code::kCorrupt, "s2: chunk does not decode"}; }
Status CrcError() { return {Code::kCrcMismatch, "s2: block checksum does not match its bytes"}; }
Status TooLargeError() { return {Code::kTooLarge, "s2: block larger than the reader accepts"}; }
Status UnsupportedError() { return {Code::kUnsupported, "s2: unsupported input"}; }
Status UnexpectedEofError() { return {Code::kUnexpectedEof, "stream ended early"}; }
Status EndOfStream() { return {Code::kEndOfStream, "end of stream"}; }

FdSink::~FdSink() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

Status FdSink::Write(const uint8_t* data, size_t n) {
  while (n > 0) {
    // write may accept fewer bytes than asked, say 60 of 100; the loop then sends the other 40.
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write", errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status FdSink::Close() {
  if (!owns_ || fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the call so that neither a second Close nor the destructor closes the number
  // again, even when close fails; it may belong to another file by then.
  fd_ = -1;
  if (::close(fd) != 0) return SysError("close", errno);
  return {};
}

Status MemorySink::Write(const uint8_t* data, size_t n) {
  data_.insert(data_.end(), data, data + n);
  return {};
}

FdSource::~FdSource() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

Status FdSource::ReadAt(uint64_t offset, uint8_t* data, size_t n, size_t* got) {
  size_t total = 0;
  while (total < n) {
    // pread leaves the descriptor's own position alone, so readers sharing it do not disturb each
    // other.
    ssize_t r = ::pread(fd_, data + total, n - total, static_cast<off_t>(offset + total));
    if (r < 0) {
      if (errno == EINTR) continue;
      *got = total;
      return SysError("read", errno);
    }
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  *got = total;
  return {};
}

Result<uint64_t> FdSource::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return SysError("stat", errno);
  return static_cast<uint64_t>(st.st_size);
}

Status MemorySource::ReadAt(uint64_t offset, uint8_t* data, size_t n, size_t* got) {
  // Checked first so that size_ - offset below cannot wrap.
  if (offset >= size_) {
    *got = 0;
    return {};
  }
  size_t k = std::min(n, size_ - static_cast<size_t>(offset));
  std::memcpy(data, data_ + offset, k);
  *got = k;
  return {};
}

}  // namespace s2
