/*
 * Runs command-line arguments through option declaration, parsing and derivation, then checks the
 * settings or the failure message that comes out. ParseAndDerive is the common path for the option
 * tests, and it derives only when parsing succeeded. The tests for automatic sharding point the
 * root at a real temporary tree, because mountpoints are found by listing it. The socket group
 * lookup is called directly and depends on the groups the system knows.
 */
#include "base/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dashopt/dashopt.h"

namespace base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Parses `args` as the program does and derives the settings.
struct Parsed {
  Configuration cfg;
  // At most one of the two failures is set, because derivation is skipped after a parse error.
  std::optional<dashopt::ParseError> parse_error;
  std::optional<StartupFailure> failure;
  bool debug = false;
};

Parsed ParseAndDerive(const std::vector<std::string>& args) {
  Parsed p;
  // The socket mode stays text until DeriveSettings reads it, so a bad value such as "999" shows
  // up as a startup failure and not as a parse error.
  std::string mode;
  // Inside this function the name hides the namespace alias for std::filesystem.
  dashopt::FlagSet fs("skerrow");
  // Swallows what the parser would print, so test output stays readable.
  fs.SetOutput([](std::string_view) {});
  // The flags write through these pointers during Parse, so the configuration and the mode string
  // must both be alive until then.
  DeclareOptions(fs, &p.cfg, &p.debug, &mode);
  p.parse_error = fs.Parse(args);
  if (!p.parse_error) p.failure = DeriveSettings(&p.cfg, mode);
  return p;
}

TEST(Config, Defaults) {
  Parsed p = ParseAndDerive({});
  ASSERT_FALSE(p.failure.has_value());
  const Configuration& c = p.cfg;
  EXPECT_EQ(c.Root, "data/");
  EXPECT_EQ(c.PKTBind, "/run/skerry-ulk");
  EXPECT_EQ(c.HTTPBind, ":8080");
  EXPECT_EQ(c.FS, "direct");
  EXPECT_EQ(c.IO, "buffered");
  EXPECT_EQ(c.Finder, "fs");
  EXPECT_EQ(c.OS.Implementation, "s3");
  EXPECT_EQ(c.OS.Region, "us-east-2");
  EXPECT_EQ(c.OS.Bucket, "");
  EXPECT_EQ(c.OS.Path, "sensor");
  // Sizes are plain byte counts: 1073741824 is 1 GiB, 67108864 is 64 MiB, 2097152 is 2 MiB and
  // 655360 is 640 KiB.
  EXPECT_EQ(c.Segments.MaxSizeBytes, 1073741824);
  EXPECT_EQ(c.Segments.MaxAge, 30min);
  EXPECT_EQ(c.UIDStore.BytesPerSync, 67108864);
  EXPECT_EQ(c.UIDStore.MemTableSize, 2097152);
  EXPECT_EQ(c.IndexerStrategy, "segmented");
  EXPECT_EQ(c.FlushInterval, 30s);
  EXPECT_EQ(c.CleanupInterval, 11s);
  EXPECT_EQ(c.PrometheusBind, ":3000");
  EXPECT_EQ(c.NumWriters, 1);
  EXPECT_EQ(c.RetrievalSla, 1min);
  EXPECT_EQ(c.RecvBufferSize, 4096);
  EXPECT_EQ(c.WriterBufferSize, 655360);
  EXPECT_EQ(c.PKTSocketMode, 0660);
  EXPECT_EQ(c.PKTSocketGroup, "");
  // Without automatic sharding the root is the one mountpoint, its trailing slash kept.
  EXPECT_EQ(c.Mountpoints, std::vector<std::string>{"data/"});
  EXPECT_FALSE(p.debug);
}

TEST(Config, DerivedChecks) {
  // A retrieval SLA of 0 takes the segment age instead: an age of 10s falls below the 30s flush
  // interval and fails, while 30s just passes. For the socket mode, "999" has no octal digits,
  // "01777" is octal but above 0777, and an empty value is refused rather than replaced by the
  // default.
  struct Case {
    std::vector<std::string> args;
    const char* failure;  // nullptr: passes
  } cases[] = {
      {{"-retrieval-sla=0", "-segment-age=10s"}, "Flush interval must be less than retrieval sla"},
      {{"-retrieval-sla=0", "-segment-age=30s"}, nullptr},
      {{"-retrieval-sla=30s"}, nullptr},
      {{"-retrieval-sla=29s"}, "Flush interval must be less than retrieval sla"},
      {{"-num-writers=0"}, "Number of writers per mountpoint (num-writers) must be at least 1, got 0"},
      {{"-num-writers=-3"}, "Number of writers per mountpoint (num-writers) must be at least 1, got -3"},
      {{"-num-writers=4"}, nullptr},
      {{"-pkt-socket-mode=0600"}, nullptr},
      {{"-pkt-socket-mode=999"}, "pkt-socket-mode must be octal permission bits from 0 to 0777, got \"999\""},
      {{"-pkt-socket-mode=01777"}, "pkt-socket-mode must be octal permission bits from 0 to 0777, got \"01777\""},
      {{"-pkt-socket-mode="}, "pkt-socket-mode must be octal permission bits from 0 to 0777, got \"\""},
  };
  for (const auto& c : cases) {
    Parsed p = ParseAndDerive(c.args);
    ASSERT_FALSE(p.parse_error.has_value()) << c.args[0];
    if (c.failure == nullptr) {
      // The message is streamed only when the expectation fails, which is exactly when the failure
      // holds a value to read.
      EXPECT_FALSE(p.failure.has_value()) << c.args[0] << ": " << p.failure->message;
    } else {
      ASSERT_TRUE(p.failure.has_value()) << c.args[0];
      EXPECT_EQ(p.failure->message, c.failure);
    }
  }
  Parsed sla0 = ParseAndDerive({"-retrieval-sla=0", "-segment-age=10s"});
  // The derived value is stored even though the check then fails, so the replacement of 0 by the
  // segment age can be seen here.
  EXPECT_EQ(sla0.cfg.RetrievalSla, 10s);
  EXPECT_EQ(ParseAndDerive({"-pkt-socket-mode=0600"}).cfg.PKTSocketMode, 0600);
}

class AutoShard : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base-shard-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(AutoShard, MountpointsInNameOrder) {
  // Made in the reverse of the expected order, so creation order cannot pass for name order.
  fs::create_directory(root_ + "/DATA-1");
  fs::create_directory(root_ + "/DATA-0");
  fs::create_directory(root_ + "/other");
  std::ofstream(root_ + "/DATA-");  // a plain file named exactly "DATA-" counts too
  Parsed p = ParseAndDerive({"-autoshard", "-root=" + root_ + "/"});
  ASSERT_FALSE(p.failure.has_value()) << p.failure->message;
  // "DATA-" sorts first because it is a prefix of the other two, and "other" is left out for lack
  // of that prefix. The slash at the end of the root does not turn into a double one.
  EXPECT_EQ(p.cfg.Mountpoints, (std::vector<std::string>{root_ + "/DATA-/skerrow",
                                                          root_ + "/DATA-0/skerrow",
                                                          root_ + "/DATA-1/skerrow"}));
}

TEST_F(AutoShard, Failures) {
  fs::create_directory(root_ + "/other");
  // The value may also follow its flag as a separate argument, unlike the "-root=" form used
  // above.
  Parsed none = ParseAndDerive({"-autoshard", "-root", root_});
  ASSERT_TRUE(none.failure.has_value());
  EXPECT_EQ(none.failure->message, "Failed to discover any mountpoints.");
  Parsed missing = ParseAndDerive({"-autoshard", "-root", root_ + "/nope"});
  ASSERT_TRUE(missing.failure.has_value());
  EXPECT_EQ(missing.failure->message, "Failed to discover data dirs");
  // A root that cannot be opened carries the system's error as its cause, which tells it apart
  // from a root that was listed but had no match.
  ASSERT_TRUE(missing.failure->cause.has_value());
  EXPECT_EQ(missing.failure->cause->Message(),
            "open " + root_ + "/nope: No such file or directory");
}

// Only the sharding path tidies the root; here "./x//y/" comes through byte for byte.
TEST(Config, RootUncleanedWithoutAutoShard) {
  Parsed p = ParseAndDerive({"-root=./x//y/"});
  EXPECT_EQ(p.cfg.Mountpoints, std::vector<std::string>{"./x//y/"});
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(Config, LookupSocketGroup) {
  // An empty name stands for the effective group of the process, so no group has to be configured.
  EXPECT_EQ(*LookupSocketGroup(""), getegid());
  EXPECT_EQ(*LookupSocketGroup("root"), 0u);
  // A string of digits is accepted as the group id itself.
  EXPECT_EQ(*LookupSocketGroup("4242"), 4242u);
  auto missing = LookupSocketGroup("no-such-group-xyz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "pkt-socket-group \"no-such-group-xyz\": no such group");
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
  // Numbers no group id can hold are refused, naming the value.
  EXPECT_EQ(*LookupSocketGroup("4294967294"), 4294967294u);
  // 4294967295 is the 32-bit form of -1, which chown takes to mean "leave the group alone", so it
  // cannot name a group. The other two do not fit in 64 bits; the last is ten times 2^64 and would
  // wrap to 0, the root group, if overflow went unnoticed.
  for (const std::string big : {"4294967295", "99999999999999999999", "184467440737095516160"}) {
    auto r = LookupSocketGroup(big);
    ASSERT_FALSE(r.ok()) << big;
    EXPECT_EQ(r.error().Message(),
              "pkt-socket-group \"" + big + "\": no such group, and above 4294967294, the largest group id");
  }
}

}  // namespace
}  // namespace base
