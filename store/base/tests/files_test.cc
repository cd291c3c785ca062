/*
 * Checks the helpers for making directories, testing names and writing to descriptors against a
 * real file system. The error checks look at the path in the message as well as the failure,
 * because a caller needs to know which level or file was at fault. Expected permissions take the
 * process umask into account, and directory creation is also run from several threads at once on
 * one tree.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tempdir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // Has to stay ahead of dir_, since members are initialised in declaration order and the path is
  // read from this one.
  storetest::TempDir td_;
  const std::string dir_ = td_.path();
};

TEST_F(FilesTest, MkdirAllMakesEveryMissingParentWithItsMode) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0750).ok());
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (std::string d : {dir_ + "/a", dir_ + "/a/b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    // The system clears the umask bits from the mode asked for: with a umask of 077, 0750 becomes
    // 0700.
    EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask) << d;
  }
  // Made already: nothing to do.
  EXPECT_TRUE(MkdirAll(deep).ok());
  EXPECT_TRUE(MkdirAll(deep + "/").ok());
}

TEST_F(FilesTest, MkdirAllRefusesWhatStandsInTheWay) {
  std::ofstream(dir_ + "/file") << "x";
  // Following this link finds nothing, yet its name is taken, so a directory can neither be found
  // nor made there.
  ASSERT_EQ(::symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  struct Case {
    const char* name;
    std::string dir;
    std::string blocked;  // the path the error names
  } cases[] = {
      {"a file where the directory goes", dir_ + "/file", dir_ + "/file"},
      {"a file where a parent goes", dir_ + "/file/sub/dir", dir_ + "/file"},
      {"a link that points nowhere", dir_ + "/dangling", dir_ + "/dangling"},
  };
  for (const Case& c : cases) {
    Status s = MkdirAll(c.dir);
    ASSERT_FALSE(s.ok()) << c.name;
    // ENOTDIR is expected in each row, and for "/file/sub/dir" the message names "/file", the
    // level that blocks, rather than the whole path.
    EXPECT_EQ(s.error().Errno(), ENOTDIR) << c.name;
    EXPECT_EQ(s.error().Message(), "mkdir " + c.blocked + ": Not a directory") << c.name;
  }
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/file"));
}

TEST_F(FilesTest, MkdirAllOfManyTasksAtOnceAllSucceed) {
  // Tasks that make the same tree meet on every level; each finds the
  // directory another just made and takes it.
  std::vector<std::thread> tasks;
  // Ints and not bools: vector<bool> packs its elements into shared bytes, and threads writing to
  // neighbours would race.
  std::vector<int> ok(8, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    tasks.emplace_back([&, i] { ok[i] = MkdirAll(dir_ + "/x/y/z/w").ok(); });
  }
  for (auto& t : tasks) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  EXPECT_TRUE(fs::is_directory(dir_ + "/x/y/z/w"));
}

TEST_F(FilesTest, ExistsCountsEveryNameTakenAndNothingElse) {
  std::ofstream(dir_ + "/file") << "x";
  ASSERT_EQ(::symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  EXPECT_TRUE(Exists(dir_));
  EXPECT_TRUE(Exists(dir_ + "/file"));
  // The link itself counts, whether or not its target exists.
  EXPECT_TRUE(Exists(dir_ + "/dangling"));
  EXPECT_FALSE(Exists(dir_ + "/missing"));
  // A path through a regular file cannot exist, and that counts as a plain no.
  EXPECT_FALSE(Exists(dir_ + "/file/below"));
}

TEST_F(FilesTest, WriteFdPutsEveryByteAndNamesTheFileItFailsOn) {
  std::string path = dir_ + "/out";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string big(1 << 20, 'a');
  IOResult w = WriteFd(fd, AsBytes(big), path);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.n, big.size());
  // Overwrites offsets 1 and 2 only, so the file then starts with "abca" and keeps its size.
  IOResult at = WriteFdAt(fd, AsBytes("bc"), 1, path);
  EXPECT_TRUE(at.ok());
  EXPECT_EQ(at.n, 2u);
  // The descriptor's own position stays at the end.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(big.size()));
  ::close(fd);
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got.substr(0, 4), "abca");

  // A read-only descriptor makes the system refuse the write with EBADF, before a single byte is
  // taken.
  int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  IOResult bad = WriteFd(ro, AsBytes("x"), path);
  ::close(ro);
  EXPECT_EQ(bad.n, 0u);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err->Message(), "write " + path + ": Bad file descriptor");
}

}  // namespace
}  // namespace base
