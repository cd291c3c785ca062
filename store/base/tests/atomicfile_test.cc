/*
 * Checks that a file replaced atomically shows either its old or its new content, using a real
 * directory that each test makes and removes. Both ways in are covered: one call that writes a
 * whole payload, and a streaming file that goes through create, write and commit. At each stage
 * the tests look for two names, the target and the target plus ".tmp", since which of them exists
 * tells how far the write got.
 */
#include "base/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/base-atomic-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(AtomicFileTest, WriteThenRename) {
  std::string p = dir_ + "/1_00";
  ASSERT_TRUE(WriteFileAtomic(p, "payload").ok());
  EXPECT_EQ(Read(p), "payload");
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  // Replacing an existing file is atomic too.
  ASSERT_TRUE(WriteFileAtomic(p, "second").ok());
  EXPECT_EQ(Read(p), "second");
}

// A write that fails leaves no temporary file for anyone to trip over.
TEST_F(AtomicFileTest, FailedRenameRemovesTemp) {
  std::string p = dir_ + "/target";
  // A file cannot be renamed over a directory, so the write fails at its last step; the entry
  // inside shows later that the directory was left alone.
  fs::create_directory(p);
  fs::create_directory(p + "/occupied");
  Status s = WriteFileAtomic(p, "x");
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_TRUE(fs::exists(p + "/occupied"));
}

TEST_F(AtomicFileTest, StreamingCommitAndAbandon) {
  std::string p = dir_ + "/x.index.optimized";
  {
    auto f = AtomicFile::Create(p, 0644, ".tmp");
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(AsBytes("abc")).ok());
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(fs::exists(p + ".tmp"));
    ASSERT_TRUE((*f)->Commit().ok());
    // A committed file takes nothing more, and says so.
    IOResult late = (*f)->Write(AsBytes("d"));
    ASSERT_FALSE(late.ok());
    // The message names the temporary path that was being written, not the target.
    EXPECT_EQ(late.err->Message(), "write " + p + ".tmp: the file is closed");
    EXPECT_TRUE(late.err->Is(ErrorKind::Closed));
    Status again = (*f)->Commit();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), "commit " + p + ".tmp: the file is closed");
  }
  EXPECT_EQ(Read(p), "abc");
  std::string q = dir_ + "/y";
  {
    // Commit is not called here: leaving the scope destroys the file, and that alone has to remove
    // the temporary.
    auto f = AtomicFile::Create(q);
    ASSERT_TRUE(f.ok());
    (void)(*f)->Write(AsBytes("partial"));
  }
  EXPECT_FALSE(fs::exists(q));
  EXPECT_FALSE(fs::exists(q + ".tmp"));
}

}  // namespace
}  // namespace base
