/*
 * Checks path handling that works on text alone, without asking the file system. Cleaning resolves
 * ".", ".." and repeated slashes, and joining cleans its result too.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Path, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},           {"//", "/"},
      {"a/b", "a/b"},      {"a//b", "a/b"},     {"a/./b", "a/b"},     {"a/b/", "a/b"},
      {"a/../b", "b"},     {"a/..", "."},       {"..", ".."},         {"../..", "../.."},
      {"../a/..", ".."},   {"/..", "/"},        {"/../a", "/a"},      {"a/b/../../..", ".."},
      {"data//DATA-0/./skerrow", "data/DATA-0/skerrow"}, {"/a/b/c/../../d", "/a/d"},
      {"abc/def/../../..", ".."}, {"./a", "a"},
  };
  // A ".." removes the part before it and stays when none is left: "a/b/../../.." uses up both
  // names and ends as "..". After a leading slash it is dropped, since nothing lies above the
  // root.
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Path, JoinBaseDirExt) {
  EXPECT_EQ(JoinPaths("data/", "DATA-1", "skerrow"), "data/DATA-1/skerrow");
  EXPECT_EQ(JoinPaths("/data", "", "x"), "/data/x");
  // Empty parts are skipped, and with nothing left the result is empty, not the "." that cleaning
  // an empty path gives.
  EXPECT_EQ(JoinPaths("", ""), "");
  EXPECT_EQ(JoinPaths("a", "../b"), "b");
  const std::pair<const char*, const char*> bases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"/usr/bin/skerrow", "skerrow"}, {"ver", "ver"},
      {"a/b/", "b"}};
  for (auto [in, want] : bases) EXPECT_EQ(BasePath(in), want) << in;
  EXPECT_EQ(DirPath("/a/b/c.index"), "/a/b");
  EXPECT_EQ(DirPath("c.index"), ".");
  EXPECT_EQ(DirPath("/c"), "/");
  EXPECT_EQ(ExtPath("x/rull.2024_03.pcap.s2"), ".s2");
  // A dot in a directory name does not count as an extension.
  EXPECT_EQ(ExtPath("a.b/c"), "");
  // The directory half keeps its slash, so both halves put together give the path back.
  EXPECT_EQ(SplitPath("a/b/c").first, "a/b/");
  EXPECT_EQ(SplitPath("a/b/c").second, "c");
  EXPECT_EQ(TrimSuffix("w0-a.pcap.index.optimized", ".optimized"), "w0-a.pcap.index");
  EXPECT_EQ(TrimSuffix("w0-a.pcap", ".index"), "w0-a.pcap");
  EXPECT_EQ(TrimSuffix(".index", ".index"), "");
}

}  // namespace
}  // namespace base
