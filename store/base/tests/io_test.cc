/*
 * Checks copying between a reader and a writer, and how a string reader reports its end. The
 * writer used here accepts less than it is given without reporting an error, so Copy has to notice
 * the shortfall from the count alone.
 */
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
    // The room is for all calls together: with 4, a first write of 10 bytes takes 4 and later ones
    // take none.
    room_ -= n;
    return {n, std::nullopt};
  }
  const std::string& got() const { return got_; }

 private:
  size_t room_;
  std::string got_;
};

TEST(Copy, AWriterThatFallsShortIsAnIOError) {
  StringReader src("0123456789");
  ShortWriter dst(4);
  IOResult r = Copy(dst, src);
  EXPECT_EQ(r.n, 4u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), "copy: the writer took 4 of 10 bytes");
  EXPECT_TRUE(r.err->Is(ErrorKind::IO));
  EXPECT_EQ(dst.got(), "0123");
}

TEST(StringReader, GivesItsBytesThenItsEnd) {
  // Runs once with the default ending and once with a given error in its place.
  for (auto end : {std::optional<Error>(), std::optional<Error>(Error("connection reset"))}) {
    StringReader r("abcde", end);
    // Three bytes at a time split "abcde" into 3 and 2, and the end comes only with a third, empty
    // read.
    uint8_t buf[3];
    IOResult first = r.Read(MutableBytes(buf, sizeof buf));
    EXPECT_EQ(first.n, 3u);
    EXPECT_TRUE(first.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    IOResult second = r.Read(MutableBytes(buf, sizeof buf));
    EXPECT_EQ(second.n, 2u);
    EXPECT_TRUE(second.ok());
    IOResult last = r.Read(MutableBytes(buf, sizeof buf));
    EXPECT_EQ(last.n, 0u);
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.err->Message(), end ? "connection reset" : "end of stream");
    EXPECT_EQ(last.err->Is(EndOfStream()), !end);
  }
}

}  // namespace
}  // namespace base
