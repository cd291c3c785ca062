/*
 * Turns the UID into a decimal byte count and streams that many bytes of /dev/urandom, cut off by
 * a counting reader. Size lookups parse the UID the same way, so size and download agree for
 * counts from zero up. The bytes are random, not PCAP records, and differ between downloads.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/log.h"
#include "retrieval/finder.h"
#include "vfs/file.h"

namespace retrieval {

namespace {

base::Result<int64_t> ParseInt(const std::string& s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  // std::from_chars takes a minus sign but no plus, so a plus is skipped here.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (s.empty() || ec == std::errc::invalid_argument || p != e) {
    return base::Errorf("\"{}\" is not a decimal number", s);
  }
  // On overflow from_chars still moves past all the digits, so 9223372036854775808 passes the
  // check above and is reported here.
  if (ec == std::errc::result_out_of_range) {
    return base::Errorf("\"{}\" is out of the range of a 64-bit integer", s);
  }
  return v;
}

// At most `n` bytes of a file, then the end of the stream.
class LimitedReader : public Stream {
 public:
  LimitedReader(std::unique_ptr<vfs::FdReadSeekCloser> r, int64_t n) : r_(std::move(r)), left_(n) {}
  base::IOResult Read(base::MutableBytes buf) override {
    // A negative count, such as -5, ends the stream at once, as zero does.
    if (left_ <= 0) return {0, base::EndOfStream()};
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    base::IOResult res = r_->Read(buf);
    // Counts what was really read, so short reads don't shorten the stream.
    left_ -= static_cast<int64_t>(res.n);
    return res;
  }
  base::Status Close() override { return r_->Close(); }

 private:
  std::unique_ptr<vfs::FdReadSeekCloser> r_;
  int64_t left_;
};

class FileStream : public Stream {
 public:
  explicit FileStream(std::unique_ptr<vfs::FdReadSeekCloser> r) : r_(std::move(r)) {}
  base::IOResult Read(base::MutableBytes buf) override { return r_->Read(buf); }
  base::Status Close() override { return r_->Close(); }

 private:
  std::unique_ptr<vfs::FdReadSeekCloser> r_;
};

}  // namespace

base::Result<std::unique_ptr<Stream>> GenFinder::GetFile(const std::string& uid) {
  auto n = ParseInt(uid);
  if (!n.ok()) return base::Wrapf(n.error(), "Invalid size as uid: {}", n.error());
  auto f = vfs::OpenReadOnly("/dev/urandom");
  if (!f.ok()) return f.error();
  return std::unique_ptr<Stream>(new LimitedReader(std::move(*f), *n));
}

// Ignores both arguments; reading /dev/null ends at once, so a range is empty.
base::Result<std::unique_ptr<Stream>> GenFinder::GetRange(const std::string&, const std::string&) {
  auto f = vfs::OpenReadOnly("/dev/null");
  if (!f.ok()) return f.error();
  return std::unique_ptr<Stream>(new FileStream(std::move(*f)));
}

int64_t GenFinder::GetUIDSizeBytes(const std::string& uid) {
  auto n = ParseInt(uid);
  // Yields 0 for a UID that GetFile refuses; a negative count is returned unchanged.
  return n.ok() ? *n : 0;
}

std::shared_ptr<GenFinder> SharedGenFinder() {
  static std::shared_ptr<GenFinder> g = std::make_shared<GenFinder>();
  return g;
}

}  // namespace retrieval
