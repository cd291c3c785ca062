// Plain error values of the S2 codec. The codec stays independent of the rest
// of the store; a caller maps `Code` onto its own error kinds (end of stream,
// unexpected end, I/O, ...) and keeps `message()` as the text.
#pragma once

#include <string>
#include <utility>

namespace s2 {

enum class Code {
  kOk,
  kEndOfStream,      // clean end of the stream (nothing more to read)
  kUnexpectedEof,    // the stream ends inside a chunk
  kCorrupt,          // malformed chunk, block or index
  kCrcMismatch,      // a block's checksum does not match its bytes
  kTooLarge,         // a block or chunk above the accepted size
  kUnsupported,      // valid but not supported here (e.g. backward seek without index)
  kNoIndex,          // the stream carries no seek index
  kInvalidArgument,  // a caller error (negative seek, bad option)
  kClosed,           // use after Close
  kIo,               // the sink or source failed; sys_errno() tells why
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Code code, std::string message, int sys_errno = 0)
      : code_(code), message_(std::move(message)), sys_errno_(sys_errno) {}

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  int sys_errno() const { return sys_errno_; }

 private:
  Code code_ = Code::kOk;
  std::string message_;
  int sys_errno_ = 0;
};

// The errors the codec reports, and the texts that logs and callers show:
// - "s2: chunk does not decode": a chunk or block that does not decode;
// - "s2: block checksum does not match its bytes": a block that decodes to
//   bytes other than its checksum names;
// - "s2: block larger than the reader accepts": a chunk or block above the
//   size the reader accepts;
// - "s2: unsupported input": a reserved chunk type, which must not be
//   skipped, or a seek that needs the seek index the stream lacks;
// - "stream ended early": the stream stops inside a chunk;
// - "end of stream": nothing more to read, the stream ends between chunks.
Status CorruptError();
Status CrcError();
Status TooLargeError();
Status UnsupportedError();
Status UnexpectedEofError();
Status EndOfStream();

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  const T& value() const { return value_; }
  T& value() { return value_; }
  const T& operator*() const { return value_; }

 private:
  T value_{};
  Status status_;
};

}  // namespace s2
