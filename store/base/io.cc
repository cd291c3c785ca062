/*
 * Moves bytes between readers and writers, treating a read's count and its error as two separate
 * facts: the bytes are used first, then the error decides whether to stop. A clean end of input is
 * success for Copy, but for ReadFull only if the buffer is already full.
 */
#include "base/io.h"

#include <algorithm>
#include <vector>

namespace base {

IOResult ReadFull(Reader& r, MutableBytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IOResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (!res.ok()) {
      // Drops an error that came with the last bytes: 4 of 4 bytes plus EndOfStream() is success,
      // 3 of 4 is UnexpectedEnd().
      if (got == buf.size()) return {got, std::nullopt};
      if (res.err->Is(ErrorKind::EndOfStream)) {
        return {got, got == 0 ? EndOfStream() : UnexpectedEnd()};
      }
      return {got, res.err};
    }
    if (res.n == 0 && got < buf.size()) {
      // A reader that returns nothing without an error would loop forever.
      continue;
    }
  }
  return {got, std::nullopt};
}

IOResult Copy(Writer& dst, Reader& src) {
  std::vector<uint8_t> buf(32 * 1024);
  size_t total = 0;
  for (;;) {
    IOResult rr = src.Read(MutableBytes(buf));
    if (rr.n > 0) {
      IOResult wr = dst.Write(Bytes(buf.data(), rr.n));
      total += wr.n;
      if (!wr.ok()) return {total, wr.err};
      if (wr.n != rr.n) {
        return {total, KindErrorf(ErrorKind::IO, "copy: the writer took {} of {} bytes", wr.n, rr.n)};
      }
    }
    if (!rr.ok()) {
      if (rr.err->Is(ErrorKind::EndOfStream)) return {total, std::nullopt};
      return {total, rr.err};
    }
  }
}

IOResult StringReader::Read(MutableBytes buf) {
  // Checked before the size of the buffer, so an empty buffer also gets the end error once the
  // string is used up.
  if (at_ == s_.size()) return {0, end_ ? *end_ : EndOfStream()};
  size_t n = std::min(buf.size(), s_.size() - at_);
  std::copy_n(s_.data() + at_, n, buf.data());
  at_ += n;
  return {n, std::nullopt};
}

Error FileClosed(std::string_view op, std::string_view name) {
  return KindErrorf(ErrorKind::Closed, "{} {}: the file is closed", op, name);
}

}  // namespace base
