#include "base/io.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Takes at most `room` bytes in all and reports no error when it falls
// short, as a careless writer might.
class ShortWriter : public Writer {
 public:
  explicit ShortWriter(size_t room) : room_(room) {}
  IOResult Write(Bytes data) override {
    size_t n = std::min(room_, data.size());
    got_.append(reinterpret_cast<const char*>(data.data()), n);
    room_ -= n;
    return {n, std::nullopt};
  }
  const std::string& got() const { return got_; }

 private:
  size_t room_;
  std::string got_;
};

class OnceReader : public Reader {
 public:
  explicit OnceReader(std::string s) : s_(std::move(s)) {}
  IOResult Read(MutableBytes buf) override {
    if (done_) return {0, EndOfStream()};
    done_ = true;
    std::copy(s_.begin(), s_.end(), buf.begin());
    return {s_.size(), std::nullopt};
  }

 private:
  std::string s_;
  bool done_ = false;
};

TEST(Copy, AWriterThatFallsShortIsAnIOError) {
  OnceReader src("0123456789");
  ShortWriter dst(4);
  IOResult r = Copy(dst, src);
  EXPECT_EQ(r.n, 4u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), "copy: the writer took 4 of 10 bytes");
  EXPECT_TRUE(r.err->Is(ErrorKind::IO));
  EXPECT_EQ(dst.got(), "0123");
}

}  // namespace
}  // namespace base
