/*
 * Exercises the file queue on real directories: order and content of items, directory modes, key
 * numbering, unfinished and unreadable entries, a missing directory, and a writer in a second
 * process. Each test works in its own TempDir, and several compare what Get returns with what Size
 * counts, since the two differ when entries are not finished items.
 */
#include "notifier/notifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/tempdir.h"

namespace {

using storetest::TempDir;

// Collects the log lines written between its construction and destruction, so it is created after
// any setup whose lines should not count. The sink holds a pointer to this object, which is why
// the destructor unhooks it and the object must stay where it was built.
struct CapturedLog {
  CapturedLog() {
    base::SetLogSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~CapturedLog() { base::SetLogSink({}); }
  std::vector<std::string> lines;
};

TEST(Notifier, AddThenGetReturnsItemsOldestFirstAndRemoveDeletes) {
  TempDir tmp;
  auto n = notifier::New(tmp / "notifier/optimized", base::Log());
  // The empty string matters: it becomes an empty file, which is still an item.
  std::vector<std::string> data = {"/a/1.pcap.index.optimized", "/a/2.pcap.index.optimized",
                                   "", "/b/3 with blank"};
  for (const auto& d : data) ASSERT_TRUE(n->Add(d).ok());
  auto items = n->Get();
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ((*items)[i].Data, data[i]);
    // "<19-digit nanoseconds>_NN"
    EXPECT_EQ((*items)[i].Key.size(), 22u) << (*items)[i].Key;
    // Nineteen digits fill indexes 0 to 18, so the underscore is at 19, and two counter digits
    // bring the length to 22.
    EXPECT_EQ((*items)[i].Key[19], '_');
  }
  ASSERT_TRUE(n->Remove((*items)[0]).ok());
  // The test still holds its copy of the item, so the second call reaches unlink with no file
  // left.
  auto again = n->Remove((*items)[0]);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(base::ErrorKind::NotFound));
  EXPECT_EQ(n->Get()->size(), data.size() - 1);
  EXPECT_EQ(*n->Size(), static_cast<int64_t>(data.size() - 1));
}

// The queue's directories are 0755 at most, less the umask: with no umask
// at all nobody but the store's user may add items.
TEST(Notifier, DirectoriesAre0755LessTheUmask) {
  TempDir tmp;
  // The expected modes are 0755, 0755 and 0700: 0022 clears only write bits that 0755 lacks, while
  // 0077 clears everything for group and others.
  for (mode_t mask : {0000, 0022, 0077}) {
    // to_string prints decimal, so the directories are m0, m18 and m63.
    std::string top = tmp / ("m" + std::to_string(mask));
    // The umask belongs to the whole process, so it is changed only around the constructor, which
    // makes the directories.
    mode_t old = ::umask(mask);
    auto n = notifier::New(top + "/notifier/optimized", base::Log());
    ::umask(old);
    for (const std::string& dir : {top, top + "/notifier", top + "/notifier/optimized"}) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask) << dir << " umask " << mask;
    }
  }
}

TEST(Notifier, KeysWithinOneNanosecondCountUpAndRestartLater) {
  TempDir tmp;
  auto n = notifier::New(tmp.path(), base::Log());
  EXPECT_EQ(notifier::NextKeyFor(*n, 1709294405000000001), "1709294405000000001_00");
  EXPECT_EQ(notifier::NextKeyFor(*n, 1709294405000000001), "1709294405000000001_01");
  EXPECT_EQ(notifier::NextKeyFor(*n, 1709294405000000002), "1709294405000000002_00");
}

TEST(Notifier, SkipsTmpFilesCountsThemAndLogsUnreadableEntries) {
  TempDir tmp;
  auto n = notifier::New(tmp.path(), base::Log());
  storetest::WriteFile(tmp / "1000000000000000000_00.tmp", "partial");
  // A directory can be opened read-only but not read, so this well-formed name takes Get's error
  // path.
  ASSERT_EQ(::mkdir((tmp / "1000000000000000001_00").c_str(), 0755), 0);
  ASSERT_TRUE(n->Add("good").ok());
  CapturedLog log;
  auto items = n->Get();
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Data, "good");
  // The ".tmp" file, the directory and the good item.
  EXPECT_EQ(*n->Size(), 3);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("ERR invalid base64 encoded notification key"), std::string::npos);
  EXPECT_NE(log.lines[0].find("path=1000000000000000001_00"), std::string::npos);
}

TEST(Notifier, EmptyDirectoryHasNoItemsMissingDirectoryFails) {
  TempDir tmp;
  auto n = notifier::New(tmp / "q", base::Log());
  auto empty = n->Get();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  ASSERT_EQ(::rmdir((tmp / "q").c_str()), 0);
  auto missing = n->Get();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::NotFound));
  EXPECT_FALSE(n->Size().ok());
  // Add makes the directory again.
  ASSERT_TRUE(n->Add("x").ok());
  EXPECT_EQ(n->Get()->size(), 1u);
}

// One process adds while another reads and removes: the reader only ever
// sees whole items, each once.
TEST(Notifier, AnotherProcessNeverSeesPartialItems) {
  TempDir tmp;
  const std::string dir = tmp / "q";
  // Sixteen times the 4096-byte read buffer, so loading an item takes many reads and a partly
  // written one would show as a short payload.
  const std::string payload(64 * 1024, 'p');
  const int kItems = 200;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto w = notifier::New(dir, base::Log());
    for (int i = 0; i < kItems; ++i) {
      // _exit leaves without running exit handlers or flushing buffers copied from the parent;
      // status 2 tells the parent that an Add failed.
      if (!w->Add(std::to_string(i) + ":" + payload).ok()) ::_exit(2);
    }
    ::_exit(0);
  }
  // Makes the directory from this side too, so the first Get cannot fail because the child has not
  // started yet.
  auto r = notifier::New(dir, base::Log());
  std::set<int> seen;
  bool child_done = false;
  // The limit on rounds keeps a lost item from looping forever; it then shows as a wrong count at
  // the end.
  for (int round = 0; round < 100000 && static_cast<int>(seen.size()) < kItems; ++round) {
    auto items = r->Get();
    ASSERT_TRUE(items.ok());
    for (const auto& it : *items) {
      auto colon = it.Data.find(':');
      ASSERT_NE(colon, std::string::npos);
      ASSERT_EQ(it.Data.substr(colon + 1), payload) << "partial item " << it.Key;
      // The number before the colon identifies the item, and insert reports false if it was seen
      // before.
      EXPECT_TRUE(seen.insert(std::stoi(it.Data.substr(0, colon))).second);
      ASSERT_TRUE(r->Remove(it).ok());
    }
    if (!child_done) {
      int status = 0;
      // Polls without blocking, so reading goes on while the child writes, and a failed child ends
      // the test at once.
      if (::waitpid(child, &status, WNOHANG) == child) {
        child_done = true;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
    }
  }
  // All items can be seen before the child was found to have exited, so it is reaped here.
  if (!child_done) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  EXPECT_EQ(static_cast<int>(seen.size()), kItems);
  EXPECT_EQ(*r->Size(), 0);
}

}  // namespace
