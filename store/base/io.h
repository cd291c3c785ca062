// Byte streams as the store passes them between components: readers,
// writers and closers, alone and combined. A read at the end of the input
// reports EndOfStream(); a write that falls short reports how much was
// written and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// A count and, when the call fell short, the reason. A read may return bytes
// together with EndOfStream().
struct IOResult {
  size_t n = 0;
  std::optional<Error> err;
  bool ok() const { return !err.has_value(); }
};

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

inline Bytes AsBytes(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or reports why not.
  virtual IOResult Write(Bytes data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(MutableBytes buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

class WriteCloser : public Writer, public Closer {};
class ReadCloser : public Reader, public Closer {};

// Fills `buf` completely: EndOfStream() when nothing was read, UnexpectedEnd()
// when the input ended part-way.
IOResult ReadFull(Reader& r, MutableBytes buf);

// Copies until the end of `src`; the count is what reached `dst`.
IOResult Copy(Writer& dst, Reader& src);

// Reads the bytes of a string, then reports `end` (EndOfStream() when none
// is given).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string s, std::optional<Error> end = std::nullopt)
      : s_(std::move(s)), end_(std::move(end)) {}
  IOResult Read(MutableBytes buf) override;

 private:
  std::string s_;
  size_t at_ = 0;
  std::optional<Error> end_;
};

// "<op> <name>: the file is closed", of kind Closed: a file used after its
// Close (or its commit).
Error FileClosed(std::string_view op, std::string_view name);

}  // namespace base
