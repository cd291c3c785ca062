/*
 * Checks that a role in a directory is held by one process at a time, through a lock file that
 * carries the holder's pid. Since the lock belongs to a process, the tests fork: Holder is a child
 * that takes roles and keeps them until killed, and HolderSeenByChild asks the system from outside
 * who holds a lock. A pipe tells the parent when the child has finished trying. The tests then
 * follow a role through refusal, the holder's death, release and a fresh take.
 */
#include "base/rolelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class RoleLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rolelock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Another process that takes the roles, says so through a pipe and holds
// them until it is killed.
class Holder {
 public:
  explicit Holder(std::vector<base::RoleFile> files) {
    int ready[2];
    // Without a pipe no child is started; ok() stays false and Kill finds nothing to do.
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // Taken after the fork because record locks are not inherited by a child. The result has to
      // stay in scope, as the roles are given up when it ends.
      auto held = base::TakeRoles(files);
      char c = held.ok() ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      // The child must not return from here, or it would go on to run the rest of the tests as a
      // second copy.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // Waits for the child's answer. The parent has closed its own write end by now, so a child
    // that dies early gives an end of file instead of a hang.
    ok_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~Holder() { Kill(); }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // Waiting for the child makes sure that it is gone, and its locks with it, before the caller
  // goes on. Clearing the pid makes a second call, such as the one from the destructor, do
  // nothing.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  bool ok_ = false;
};

// The pid of the lock's holder as another process sees it, asking the
// system itself.
pid_t HolderSeenByChild(const std::string& path) {
  int out[2];
  if (::pipe(out) != 0) return -2;
  // A separate process has to ask, because F_GETLK does not report locks held by the caller.
  // Opening the file in the parent would also be harmful: closing any descriptor of a file drops
  // all record locks that the process has on it.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Start and length stay 0, which covers the whole file.
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    pid_t pid = -1;
    // Gives 0 when nobody holds the lock and -1 when the question could not be asked; the parent
    // uses -2 when no answer arrives.
    if (fd >= 0 && ::fcntl(fd, F_GETLK, &l) == 0) pid = l.l_type == F_UNLCK ? 0 : l.l_pid;
    (void)!::write(out[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(out[1]);
  pid_t pid = -2;
  if (::read(out[0], &pid, sizeof pid) != sizeof pid) pid = -2;
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return pid;
}

TEST_F(RoleLockTest, SecondProcessIsRefusedNamingTheHolderUntilItDies) {
  base::RoleFile want{dir_, "janitor.lock", "janitor"};
  Holder other({want});
  ASSERT_TRUE(other.ok());
  std::string path = dir_ + "/janitor.lock";
  EXPECT_EQ(Read(path), std::to_string(other.pid()) + "\n");
  EXPECT_EQ(base::RoleHolder(path), other.pid());

  // 99 is no index into the request, so finding 0 afterwards proves that the call set it.
  size_t failed = 99;
  auto second = base::TakeRoles({want}, &failed);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(second.error().Message(),
            dir_ + " is in use by a running janitor (pid " + std::to_string(other.pid()) + " holds " + path +
                "); not starting another");
  EXPECT_EQ(Read(path), std::to_string(other.pid()) + "\n");  // the refused one wrote nothing

  // Killed outright, the holder leaves its file and no lock.
  other.Kill();
  EXPECT_TRUE(fs::exists(path));
  // A file left behind, even with a pid in it, does not mean that the role is held; only the lock
  // counts.
  EXPECT_EQ(base::RoleHolder(path), 0);
  auto third = base::TakeRoles({want});
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_EQ(Read(path), std::to_string(::getpid()) + "\n");
  EXPECT_EQ((*third)->Paths(), std::vector<std::string>{path});
}

TEST_F(RoleLockTest, AllOrNothingAndNothingChangedWhenRefused) {
  std::string a = dir_ + "/a", b = dir_ + "/b";
  Holder other({{b, "receiver.lock", "receiver"}});
  ASSERT_TRUE(other.ok());
  // Taken before the refused attempt, so that size and modification time, down to the nanosecond,
  // can show that the held file was not written.
  struct stat before {};
  ASSERT_EQ(::stat((b + "/receiver.lock").c_str(), &before), 0);

  size_t failed = 99;
  // The free directory comes first on purpose: a call that made things as it went would have
  // created it before meeting the held role, which is at index 1.
  auto r = base::TakeRoles({{a, "receiver.lock", "receiver"}, {b, "receiver.lock", "receiver"}}, &failed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failed, 1u);
  EXPECT_NE(r.error().Message().find("pid " + std::to_string(other.pid())), std::string::npos);
  // The free directory was not made, the held file not touched.
  EXPECT_FALSE(fs::exists(a));
  struct stat after {};
  ASSERT_EQ(::stat((b + "/receiver.lock").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_size, before.st_size);
}

TEST_F(RoleLockTest, OneProcessCannotTakeARoleTwiceNorLoseItByTrying) {
  base::RoleFile want{dir_ + "/root", "indexer.lock", "UID indexer"};
  auto first = base::TakeRoles({want});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The system would grant this process the same record lock again, so the refusal has to come
  // from TakeRoles itself.
  auto again = base::TakeRoles({want});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().Message().find("pid " + std::to_string(::getpid())), std::string::npos);
  // Still held, as another process sees it.
  EXPECT_EQ(HolderSeenByChild(want.dir + "/indexer.lock"), ::getpid());
  // The same directory twice in one call counts once.
  first->reset();
  auto twice = base::TakeRoles({want, want});
  ASSERT_TRUE(twice.ok()) << twice.error().Message();
  EXPECT_EQ((*twice)->Paths().size(), 1u);
  // Given up when it ends.
  EXPECT_EQ(HolderSeenByChild(want.dir + "/indexer.lock"), ::getpid());
  // Destroying the held roles releases them, while the process itself lives on.
  twice->reset();
  EXPECT_EQ(HolderSeenByChild(want.dir + "/indexer.lock"), 0);
  Holder after({want});
  EXPECT_TRUE(after.ok());
}

TEST_F(RoleLockTest, MissingDirectoryIsMade) {
  base::RoleFile made{dir_ + "/x/y", "receiver.lock", "receiver"};
  auto m = base::TakeRoles({made});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(fs::exists(dir_ + "/x/y/receiver.lock"));

  // A directory that cannot be made is a failure of the start.
  std::ofstream(dir_ + "/file") << "x";
  // The parent is a regular file, so the directory cannot be made, and the error has to say which
  // role was being taken.
  auto bad = base::TakeRoles({{dir_ + "/file/sub", "receiver.lock", "receiver"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("take the receiver role"), std::string::npos) << bad.error().Message();
}

}  // namespace
