/*
 * Checks errors that wrap other errors, and results that hold either a value or an error. Wrapping
 * puts text in front of the message and keeps the inner error, so questions about kind or identity
 * are answered from the whole chain.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapKeepsCauseAndKind) {
  Error inner = KindErrorf(ErrorKind::NotFound, "no such uid {}", "Cabc");
  Error outer = Wrap(Wrap(inner, "indexer"), "fs");
  EXPECT_EQ(outer.Message(), "fs: indexer: no such uid Cabc");
  EXPECT_TRUE(outer.Is(ErrorKind::NotFound));
  EXPECT_FALSE(outer.Is(ErrorKind::Cancelled));
  // The outermost wrapper has no kind of its own; Is finds NotFound further in.
  EXPECT_EQ(outer.Kind(), ErrorKind::Other);
  EXPECT_EQ(outer.Root().Message(), "no such uid Cabc");
}

TEST(Error, SentinelIdentityNotText) {
  Error wrapped = Wrapf(Cancelled(), "Interrupted: {}", Cancelled());
  EXPECT_TRUE(wrapped.Is(Cancelled()));
  EXPECT_FALSE(wrapped.Is(EndOfStream()));
  // The same text as the sentinel is not enough, since sentinels are matched by identity.
  Error lookalike("cancelled");
  EXPECT_FALSE(lookalike.Is(Cancelled()));
  EXPECT_EQ(fmt::format("{}", wrapped), "Interrupted: cancelled");
}

TEST(Error, SysErrorCarriesErrnoAndKind) {
  Error e = SysError("open /nope", ENOENT);
  EXPECT_EQ(e.Message(), "open /nope: No such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_TRUE(e.Is(ErrorKind::NotFound));
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd: {}", v);
  return v / 2;
}

Status Chain(int v) {
  // The macro takes a Result of another type too: it drops the value on success and returns the
  // error on failure, so Chain(5) ends with "odd: 5".
  BASE_RETURN_IF_ERROR(Half(v));
  return Ok();
}

TEST(Result, ValueOrError) {
  auto r = Half(4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  auto bad = Half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "odd: 3");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_TRUE(Chain(2).ok());
  EXPECT_EQ(Chain(5).error().Message(), "odd: 5");
  Status ok;
  EXPECT_TRUE(ok.ok());
}

}  // namespace
}  // namespace base
