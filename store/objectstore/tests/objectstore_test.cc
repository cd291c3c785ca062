/*
 * Checks how a store is chosen by name, how the local store maps keys to files, and the helpers
 * that decide whether a key or path stays below a root. The local store tests work mostly in a
 * temporary directory of their own, calling the store and then looking at the disk directly, so
 * leftovers and misplaced files are noticed as well as wrong results. Uploads are followed through
 * their temporary files: a complete one takes the object's place, a broken one leaves the earlier
 * object alone, and one abandoned by its writer is cleared by a later upload. The reading tests
 * fix where an odd request is an error and where it is merely empty.
 */
#include "objectstore/objectstore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/dirlist.h"
#include "base/files.h"
#include "base/path.h"
#include "objectstore/localfs.h"
#include "tests/tempdir.h"

namespace {

using objectstore::Local;
using storetest::TempDir;

// Bytes are appended before the error is looked at, since a read may deliver data together with
// its end. End of stream is the only ending accepted; another error fails the test but still
// returns what was read.
std::string ReadAll(base::Reader& r) {
  std::string out;
  uint8_t buf[7];  // odd size: reads end part-way through the data
  for (;;) {
    base::IOResult res = r.Read(base::MutableBytes(buf, sizeof buf));
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (!res.ok()) {
      EXPECT_TRUE(res.err->Is(base::ErrorKind::EndOfStream)) << res.err->Message();
      return out;
    }
  }
}

const base::Context kBg = base::Context::Background();

TEST(ObjectStoreNew, NamesAreExactAndUnknownOnesInvalid) {
  struct Case {
    std::string impl;
    std::string want;  // error text, empty for success
  } cases[] = {
      {"local", ""},
      {"Local", "Invalid ObjectStore: Local"},
      {"S3", "Invalid ObjectStore: S3"},
      {"", "Invalid ObjectStore: "},
      {"ftp", "Invalid ObjectStore: ftp"},
      {"gcs", "gcs object store is not available in this program"},
  };
  for (const Case& c : cases) {
    auto s = objectstore::New(c.impl, "/tmp/x", "", "", "");
    // An empty want means success. Names are matched by case, so "Local" is refused, while "gcs"
    // is recognised and gets a message of its own.
    if (c.want.empty()) {
      ASSERT_TRUE(s.ok()) << c.impl << ": " << s.error().Message();
      EXPECT_EQ((*s)->String(), "file:///tmp/x/");
    } else {
      ASSERT_FALSE(s.ok()) << c.impl;
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
}

TEST(ObjectStoreNew, RegisteredConstructorIsUsedAndItsErrorPassedOn) {
  objectstore::Register("azure", [](const objectstore::Configuration& cfg)
                                     -> base::Result<std::shared_ptr<objectstore::ObjectStore>> {
    if (cfg.Bucket.empty()) return base::Error("azure: no container");
    return std::shared_ptr<objectstore::ObjectStore>(std::make_shared<Local>(cfg.Bucket + "-az"));
  });
  auto bad = objectstore::New("azure", "", "", "", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "azure: no container");
  auto good = objectstore::New("azure", "c", "", "", "");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ((*good)->String(), "file://c-az/");
}

// Keys are cleaned as text before they are joined to the root: leading slashes drop away, "." and
// doubled slashes collapse, and ".." is resolved as long as the result stays inside. An empty key
// gives the root itself.
TEST(LocalStore, KeyMapping) {
  Local l("/data/os");
  struct Case {
    std::string key, want;
  } cases[] = {
      {"a/b", "/data/os/a/b"},
      {"/a/b", "/data/os/a/b"},
      {"//a/b", "/data/os/a/b"},
      {"a/./b//c", "/data/os/a/b/c"},
      {"a/../b", "/data/os/b"},
      {"", "/data/os"},
  };
  for (const Case& c : cases) {
    auto p = l.path(c.key);
    ASSERT_TRUE(p.ok()) << c.key;
    EXPECT_EQ(*p, c.want) << c.key;
  }
}

TEST(LocalStore, KeysThatLeaveTheRootAreRefused) {
  TempDir td;
  // The root lies one level inside the temporary directory, so a key that escaped would land in
  // td, where the checks at the end can see it.
  std::string root = td / "bucket";
  Local l(root);
  // In "x/../../bucket2/y" the first ".." cancels x and the second leaves the root, reaching a
  // sibling whose name begins with "bucket". Comparing paths as plain string prefixes would let it
  // through.
  for (std::string key : {"../outside", "a/../../outside", "/../outside", "..", "x/../../bucket2/y"}) {
    EXPECT_FALSE(l.path(key).ok()) << key;
    base::StringReader r("evil");
    base::Status s = l.UploadReader(kBg, r, key);
    ASSERT_FALSE(s.ok()) << key;
    EXPECT_FALSE(l.Read(kBg, key).ok()) << key;
  }
  // Nothing was written next to the root.
  EXPECT_FALSE(storetest::Exists(td / "outside"));
  EXPECT_FALSE(storetest::Exists(td / "bucket2"));
}

TEST(LocalStore, UploadReadAndReplace) {
  TempDir td;
  Local l(td.path());
  base::StringReader r1("first content, long");
  ASSERT_TRUE(l.UploadReader(kBg, r1, "s/2024-01-02/a.zip").ok());
  base::StringReader r2("second");
  // The leading slash names the same object as before, so this upload replaces the longer content.
  // Reading back exactly "second" shows that no tail of the old bytes remains.
  ASSERT_TRUE(l.UploadReader(kBg, r2, "/s/2024-01-02/a.zip").ok());
  auto rd = l.Read(kBg, "s/2024-01-02/a.zip");
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(ReadAll(**rd), "second");
  ASSERT_TRUE((*rd)->Close().ok());
  struct stat st;
  ASSERT_EQ(::stat((td / "s/2024-01-02").c_str(), &st), 0);
  // Only bits outside 0750 count: 0755 would leave 05 and fail, while a stricter 0700 passes, so
  // the result does not hang on the umask.
  EXPECT_EQ(st.st_mode & 0777 & ~0750, 0u);
  // No temporary file stays beside the object.
  auto names = base::ListDirSorted(td / "s/2024-01-02");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"a.zip"});
}

TEST(LocalStore, BrokenUploadLeavesNoObject) {
  TempDir td;
  Local l(td.path());
  base::StringReader ok("whole object");
  ASSERT_TRUE(l.UploadReader(kBg, ok, "k/obj").ok());
  // This reader ends with an error after its bytes where a normal one ends with end of stream,
  // which is how an upload cut off midway looks to the store.
  base::StringReader broken("partial", base::Error("connection reset"));
  base::Status s = l.UploadReader(kBg, broken, "k/obj");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "write: connection reset");
  // The earlier whole object stays; no truncated copy took its place.
  EXPECT_EQ(storetest::ReadFile(td / "k/obj"), "whole object");
  base::StringReader broken2("partial", base::Error("connection reset"));
  ASSERT_FALSE(l.UploadReader(kBg, broken2, "k/new").ok());
  EXPECT_FALSE(storetest::Exists(td / "k/new"));
  auto names = base::ListDirSorted(td / "k");
  ASSERT_TRUE(names.ok());
  // With "obj" as the only name, neither a partial "new" nor a temporary of the two failed uploads
  // can have stayed behind.
  EXPECT_EQ(*names, std::vector<std::string>{"obj"});
}

// A temporary whose writer died (its lock went with the process) is removed
// by the next upload into its directory; one a live writer holds, in this
// process or another, stays, and so does everything not named like one.
TEST(LocalStore, UploadRemovesOnlyDeadTemporaries) {
  TempDir td;
  Local l(td.path());
  const std::string dir = td / "s/2024-01-02";
  ASSERT_TRUE(base::MkdirAll(dir, 0750).ok());
  // Both names end in ".tmp-" and ten lower-case letters or digits, and nobody holds a lock on
  // them, so they are the two that must go.
  for (const char* dead : {"a.pcap.zip.tmp-abcdefghij", "a.pcap.zip.uids.tmp-0123456789"}) {
    storetest::WriteFile(dir + "/" + dead, "");
  }
  // Near misses of the pattern: a suffix of five characters, upper-case letters, nothing before
  // ".tmp-", and eleven characters instead of ten.
  const std::vector<std::string> others = {"notes.tmp-short", "x.zip.tmp-ABCDEFGHIJ", ".tmp-abcdefghij",
                                           "y.zip.tmp-abcdefghijk"};
  for (const auto& n : others) storetest::WriteFile(dir + "/" + n, "keep");
  // The names of this directory and the dangling symlink do fit the pattern, but neither is a
  // regular file, so both must stay.
  ASSERT_EQ(::mkdir((dir + "/d.tmp-aaaaaaaaaa").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("elsewhere", (dir + "/l.tmp-bbbbbbbbbb").c_str()), 0);
  // Held by another process's writer: a lock taken through a descriptor
  // of its own.
  const std::string foreign = dir + "/b.pcap.zip.tmp-zzzzzzzzzz";
  storetest::WriteFile(foreign, "partial");
  int held = ::open(foreign.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock locks belong to the open file description, not to the process. A lock taken here
  // therefore conflicts with one tried through another descriptor, just as a foreign process's
  // lock would.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // Being written by this process right now.
  auto live = objectstore::TempFile::Create(dir + "/c.pcap.zip", 0644);
  ASSERT_TRUE(live.ok());
  ASSERT_TRUE((*live)->Write(base::AsBytes(std::string_view("half"))).ok());

  base::StringReader r("object");
  // The upload is what triggers the cleaning, and it does so in the directory it writes to.
  ASSERT_TRUE(l.UploadReader(kBg, r, "s/2024-01-02/new.pcap.zip").ok());
  auto names = base::ListDirSorted(dir);
  ASSERT_TRUE(names.ok());
  // The expected names are built from everything that must survive; the two dead temporaries are
  // left out. The live file's name is chosen at creation, so it is taken from TempPath().
  std::vector<std::string> want = others;
  for (const char* n : {"b.pcap.zip.tmp-zzzzzzzzzz", "d.tmp-aaaaaaaaaa", "l.tmp-bbbbbbbbbb", "new.pcap.zip"}) {
    want.push_back(n);
  }
  want.push_back(base::BasePath((*live)->TempPath()));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*names, want);

  // The live one still reaches its place; the foreign one goes once its
  // writer is gone.
  ASSERT_TRUE((*live)->Commit().ok());
  EXPECT_EQ(storetest::ReadFile(dir + "/c.pcap.zip"), "half");
  ::close(held);
  base::StringReader again("object");
  ASSERT_TRUE(l.UploadReader(kBg, again, "s/2024-01-02/new.pcap.zip").ok());
  EXPECT_FALSE(storetest::Exists(foreign));
  EXPECT_TRUE(storetest::Exists(dir + "/x.zip.tmp-ABCDEFGHIJ"));
}

TEST(LocalStore, UploadErrors) {
  TempDir td;
  Local l(td.path());
  storetest::WriteFile(td / "file", "x");
  base::StringReader r("data");
  // A regular file stands where the object's directory should be, and the failure shows when the
  // file is created. In the next case a directory would have to be made beneath such a file, so
  // the mkdir step fails first.
  base::Status s = l.UploadReader(kBg, r, "file/obj");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("create: ", 0), 0u) << s.error().Message();
  storetest::WriteFile(td / "file2", "x");
  s = l.UploadReader(kBg, r, "file2/sub/obj");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("mkdir: ", 0), 0u) << s.error().Message();
  s = l.UploadFile(kBg, td / "missing", "obj");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("Failed to open source: ", 0), 0u);
  // The added prefix keeps the kind of the underlying error, so callers can still tell a missing
  // source from other failures.
  EXPECT_TRUE(s.error().Is(base::ErrorKind::NotFound));

  storetest::WriteFile(td / "src", "file content");
  ASSERT_TRUE(l.UploadFile(kBg, td / "src", "up/obj").ok());
  EXPECT_EQ(storetest::ReadFile(td / "up/obj"), "file content");
}

TEST(LocalStore, ReadErrorsAreUnprefixed) {
  TempDir td;
  Local l(td.path());
  auto r = l.Read(kBg, "nope");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::NotFound));
  // The text starts with the failing open itself, without a step name in front as the upload
  // errors have.
  EXPECT_EQ(r.error().Message().rfind("open ", 0), 0u);
}

TEST(LocalStore, ReadDir) {
  TempDir td;
  Local l(td.path());
  std::filesystem::create_directories(td / "p/sub");
  storetest::WriteFile(td / "p/b.uids", "x");
  auto keys = l.ReadDir(kBg, "p");
  ASSERT_TRUE(keys.ok());
  // Entries come back as keys relative to the root, subdirectories included. Slashes around the
  // prefix make no difference, and a missing directory is an empty listing, not an error.
  EXPECT_EQ(*keys, (std::vector<std::string>{"p/b.uids", "p/sub"}));
  keys = l.ReadDir(kBg, "/p/");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, (std::vector<std::string>{"p/b.uids", "p/sub"}));
  keys = l.ReadDir(kBg, "missing");
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->empty());
  // A root written in a form the join does not keep is not cut off.
  Local odd(td.path() + "/./");
  keys = odd.ReadDir(kBg, "p");
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 2u);
  // Joined paths are cleaned, so they no longer begin with a root written as "/t/./". The entry
  // then keeps its full path without the first slash, as in "t/p/b.uids".
  EXPECT_EQ((*keys)[0], td.path().substr(1) + "/p/b.uids");
  // A prefix that would leave the root lists nothing.
  keys = l.ReadDir(kBg, "../");
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->empty());
}

TEST(LocalStore, ReadRange) {
  TempDir td;
  Local l(td.path());
  storetest::WriteFile(td / "obj", "0123456789");
  struct Case {
    int64_t off, len;
    std::string want;
  } cases[] = {
      {0, 10, "0123456789"}, {3, 4, "3456"}, {8, 100, "89"}, {20, 5, ""}, {0, 0, ""},
  };
  for (const Case& c : cases) {
    auto r = l.ReadRange(kBg, "obj", c.off, c.len);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ReadAll(**r), c.want) << c.off << "+" << c.len;
    EXPECT_TRUE((*r)->Close().ok());
  }
  EXPECT_FALSE(l.ReadRange(kBg, "obj", -1, 3).ok());
}

// Implements WriterAt without being a Writer, and counts its calls so that the test can prove
// nothing was written.
class PositionalOnly : public objectstore::WriterAt {
 public:
  base::IOResult WriteAt(base::Bytes data, int64_t) override {
    calls++;
    return {data.size(), std::nullopt};
  }
  int calls = 0;
};

TEST(LocalStore, ReadRangeInto) {
  TempDir td;
  Local l(td.path());
  storetest::WriteFile(td / "obj", "0123456789");
  PositionalOnly p;
  // The local store needs a destination that is also a Writer. It refuses before passing on a
  // single byte, hence zero bytes and zero calls.
  base::IOResult res = l.ReadRangeInto(kBg, "obj", 2, 3, p);
  EXPECT_EQ(res.n, 0u);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err->Message(), "ReadRangeInto called with a WriterAt that is not also a Writer");
  EXPECT_EQ(p.calls, 0);

  auto f = objectstore::File::Create(td / "dst", 0666);
  ASSERT_TRUE(f.ok());
  res = l.ReadRangeInto(kBg, "obj", 2, 5, **f);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.n, 5u);
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_EQ(storetest::ReadFile(td / "dst"), "23456");

  auto f2 = objectstore::File::Create(td / "dst2", 0666);
  ASSERT_TRUE(f2.ok());
  res = l.ReadRangeInto(kBg, "missing", 0, 5, **f2);
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.n, 0u);

  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  // The object exists and the range is valid, so the context cancelled beforehand is the only
  // cause of failure.
  res = l.ReadRangeInto(ctx, "obj", 0, 5, **f2);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.err->Is(base::ErrorKind::Cancelled));
}

// CheckKey is stricter than the local store's key mapping: "/abs" and "a/../b" are refused, not
// cleaned. Dots count only as a whole path element, so "a..b/c" passes.
TEST(ObjectKeys, CheckKey) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"sensor/2024-01-02/a.pcap.zip.uids", true},
      {"sensors/a.json", true},
      {"a..b/c", true},
      {"", false},
      {"/abs", false},
      {"..", false},
      {"a/../b", false},
      {"a/./b", false},
      {"./a", false},
      {"a/..", false},
      {std::string("a\0b", 3), false},
      {"a\\..\\b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(objectstore::CheckKey(c.key).ok(), c.ok) << c.key;
  }
}

TEST(ObjectKeys, PathBelow) {
  auto p = objectstore::PathBelow("/r/indexes", "s/d/x.uids");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/r/indexes/s/d/x.uids");
  EXPECT_FALSE(objectstore::PathBelow("/r/indexes", "../sensors/x").ok());
  // An absolute key is refused even when it points below the base.
  EXPECT_FALSE(objectstore::PathBelow("/r/indexes", "/r/indexes/x").ok());
  EXPECT_TRUE(objectstore::IsWithin("/r", "/r/a"));
  // The comparison goes by whole path elements: "/rr/a" begins with the characters "/r" but lies
  // in another directory.
  EXPECT_FALSE(objectstore::IsWithin("/r", "/rr/a"));
  EXPECT_TRUE(objectstore::IsWithin("data", "data/x"));
  EXPECT_TRUE(objectstore::IsWithin(".", "x/y"));
  EXPECT_FALSE(objectstore::IsWithin(".", "../x"));
}

}  // namespace
