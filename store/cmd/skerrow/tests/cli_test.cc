/*
 * Checks the command line from the subcommand table to an exit status: the rows, the choice of one
 * from argv, the usage text, option parsing and the settings derived from it. The parsing tests
 * mostly go through P and read the Invocation it returns, that is, the configuration, the
 * arguments left over and a fatal failure if there was one. The last test brings a table of its
 * own, so that it can run a subcommand whose only effect is on its configuration.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "commands.h"

namespace skerrow {
namespace {

using namespace std::chrono_literals;

TEST(Commands, ElevenRowsInOrder) {
  const auto& t = Commands();
  // Must stop the test on a mismatch: the loop below indexes both arrays by the table's size, and
  // a twelfth row would read past their ends.
  ASSERT_EQ(t.size(), 11u);
  const char* names[] = {"allinone", "cat",     "http",    "janitor", "receive", "search",
                         "sync",     "upload",  "metrics", "tryout",  "version"};
  const char* aliases[] = {"a", "c", "h", "j", "r", "s", "sync", "up", "m", "t", "ver"};
  for (size_t i = 0; i < t.size(); i++) {
    EXPECT_EQ(t[i].command, names[i]);
    EXPECT_EQ(t[i].alias, aliases[i]);
  }
}

// The last path element of argv[0] is tried first, and argv[1] only when that names nothing: "ver
// receive" is version with receive left as an argument. When argv[1] decides, it is consumed as
// well, so rest begins at argv[2]. Matching is case-sensitive, and an option ahead of the
// subcommand hides it.
TEST(DetermineCommand, ProgramNameThenFirstArgument) {
  struct Case {
    std::vector<std::string> argv;
    const char* want;  // nullptr: none
    std::vector<std::string> rest;
  } cases[] = {
      {{"skerrow"}, nullptr, {}},
      {{}, nullptr, {}},
      {{""}, nullptr, {}},
      {{"/"}, nullptr, {}},
      {{"skerrow", "r", "-pkt-bind", "/tmp/s"}, "receive", {"-pkt-bind", "/tmp/s"}},
      {{"skerrow", "receive"}, "receive", {}},
      {{"skerrow", "-debug", "receive"}, nullptr, {}},
      {{"/usr/local/bin/r"}, "receive", {}},
      {{"./receive/", "x"}, "receive", {"x"}},
      {{"ver", "receive"}, "version", {"receive"}},
      {{"/opt/ver"}, "version", {}},
      {{"skerrow", "sync", "-sync-full"}, "sync", {"-sync-full"}},
      {{"skerrow", "up"}, "upload", {}},
      {{"skerrow", "Receive"}, nullptr, {}},
      {{"skerrow", "search", "UID", "-debug"}, "search", {"UID", "-debug"}},
      // The second argument is never a subcommand.
      {{"skerrow", "x", "receive"}, nullptr, {}},
  };
  for (const auto& c : cases) {
    auto got = determineCommand(Commands(), c.argv);
    std::string label = c.argv.empty() ? "(empty)" : c.argv[0] + (c.argv.size() > 1 ? " " + c.argv[1] : "");
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << label;
    } else {
      // Fatal because the next two lines dereference got; the rows after a failing one are then
      // not checked.
      ASSERT_TRUE(got.has_value()) << label;
      EXPECT_EQ(got->command->command, c.want) << label;
      EXPECT_EQ(got->rest, c.rest) << label;
    }
  }
}

TEST(Usage, ElevenLines) {
  std::string u = UsageText("/bin/skerrow", Commands());
  // The inner find reaches the end of the first line and the outer one the end of the second, so
  // exactly the two heading lines are compared.
  EXPECT_EQ(u.substr(0, u.find('\n', u.find('\n') + 1) + 1),
            "Usage: /bin/skerrow [subcommand] [args?]\nsub commands:\n");
  EXPECT_NE(u.find(" - allinone (alias: a) - Start receive, janitor, metrics, and http API in a "
                   "single process\n"),
            std::string::npos);
  EXPECT_NE(u.find(" - sync (alias: sync) - Sync indexes from objectstore\n"), std::string::npos);
  // Two heading lines and eleven subcommand lines, each ended by a newline.
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 13);
}

// Prepares argv against the real table. Text that Prepare prints is appended to *out, or dropped
// when out is null.
Invocation P(std::vector<std::string> argv, std::string* out = nullptr) {
  return Prepare(Commands(), argv, [out](std::string_view s) {
    if (out) *out += s;
  });
}

// Options end at the first plain argument, so -debug after CUID1 is itself an argument. A bare
// -debug does not swallow the CUID1 that follows it. "--" ends the options too and is removed,
// which lets a file name begin with a dash.
TEST(Prepare, OptionPlacementDecidesWhatIsAnOption) {
  Invocation a = P({"skerrow", "search", "-debug", "CUID1"});
  EXPECT_TRUE(a.debug);
  EXPECT_EQ(a.rest, std::vector<std::string>{"CUID1"});
  Invocation b = P({"skerrow", "search", "CUID1", "-debug"});
  EXPECT_FALSE(b.debug);
  EXPECT_EQ(b.rest, (std::vector<std::string>{"CUID1", "-debug"}));
  Invocation c = P({"skerrow", "cat", "--", "-x.pcap"});
  EXPECT_FALSE(c.fatal.has_value());
  EXPECT_EQ(c.rest, std::vector<std::string>{"-x.pcap"});
  Invocation r = P({"skerrow", "r", "-pkt-bind", "/tmp/s"});
  EXPECT_EQ(r.cfg.PKTBind, "/tmp/s");
}

// Mixes the accepted spellings on purpose: one dash or two, a value after "=" or in the next
// argument, an empty value, and booleans with and without one.
TEST(Prepare, EveryOptionType) {
  Invocation inv = P({"skerrow", "receive", "-autoshard=false", "--root=/r", "-fs", "s2",
                      "-pkt-bind=/s", "-http-bind=", "-disk-percent=0x5A", "-disk-megabytes",
                      "010", "-disk-keep-maximum-pcap-megabytes=1_000", "-finder=hybrid",
                      "-os-impl=local", "-os-region=r", "-os-bucket=b", "-os-path=p",
                      "-os-endpoint=http://127.0.0.1:9", "-segment-bytes=0b1000",
                      "-segment-age=1h30m", "-indexer-strategy=daily", "-sync-full",
                      "-cleanup-interval=500ms", "-io=direct", "-recv-buffer-size=8192",
                      "-num-writers=3", "-writer-buffer-size=4096",
                      "-uidstore-bytes-per-sync=1", "-uidstore-memtable-size=2",
                      "-retrieval-sla=45s", "-prometheus-enable", "-prometheus-bind=:1",
                      "-tryout", "-debug", "-pkt-socket-mode=0640", "-pkt-socket-group=capture",
                      "left"});
  ASSERT_FALSE(inv.fatal.has_value()) << inv.fatal->message;
  const auto& c = inv.cfg;
  EXPECT_EQ(c.Root, "/r");
  EXPECT_EQ(c.FS, "s2");
  EXPECT_EQ(c.PKTBind, "/s");
  EXPECT_EQ(c.HTTPBind, "");
  // The prefix sets an integer's base: 0x5A is 5*16+10 = 90, 010 is octal and so 8, and 0b1000
  // further down is 8 as well. The underscore in 1_000 only groups digits.
  EXPECT_EQ(c.DiskHighWaterMarkPercent, 90);
  EXPECT_EQ(c.DiskHighWaterMarkMegabytes, 8);
  EXPECT_EQ(c.DiskMaxPCAPKeepMegabytes, 1000);
  EXPECT_EQ(c.Finder, "hybrid");
  EXPECT_EQ(c.OS.Implementation, "local");
  EXPECT_EQ(c.OS.Region, "r");
  EXPECT_EQ(c.OS.Bucket, "b");
  EXPECT_EQ(c.OS.Path, "p");
  EXPECT_EQ(c.OS.Endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(c.Segments.MaxSizeBytes, 8);
  EXPECT_EQ(c.Segments.MaxAge, 90min);
  EXPECT_EQ(c.IndexerStrategy, "daily");
  EXPECT_TRUE(c.SyncFull);
  EXPECT_EQ(c.CleanupInterval, 500ms);
  EXPECT_EQ(c.IO, "direct");
  EXPECT_EQ(c.RecvBufferSize, 8192);
  EXPECT_EQ(c.NumWriters, 3);
  EXPECT_EQ(c.WriterBufferSize, 4096);
  EXPECT_EQ(c.UIDStore.BytesPerSync, 1);
  EXPECT_EQ(c.UIDStore.MemTableSize, 2);
  EXPECT_EQ(c.RetrievalSla, 45s);
  EXPECT_TRUE(c.PrometheusEnable);
  EXPECT_EQ(c.PrometheusBind, ":1");
  EXPECT_TRUE(c.TryoutModeEnable);
  EXPECT_TRUE(inv.debug);
  EXPECT_EQ(c.PKTSocketMode, 0640);
  EXPECT_EQ(c.PKTSocketGroup, "capture");
  // No option above names the flush interval, so this value is there without one.
  EXPECT_EQ(c.FlushInterval, 30s);
  // With autoshard off, the root is the single mount point.
  EXPECT_EQ(c.Mountpoints, std::vector<std::string>{"/r"});
  EXPECT_EQ(inv.rest, std::vector<std::string>{"left"});
}

TEST(Prepare, ParserFailures) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-bogus"}, "unknown option -bogus"},
      {{"-num-writers=two"}, "option -num-writers: \"two\" is not an integer"},
      {{"-segment-age=30"}, "option -segment-age: \"30\" has no unit (ns, us, ms, s, m or h)"},
      {{"-debug=maybe"}, "option -debug: \"maybe\" is not true or false"},
      {{"-root"}, "option -root needs a value"},
      {{"-h"}, "help requested"},
      {{"-help"}, "help requested"},
  };
  for (const auto& c : cases) {
    // A valid subcommand comes first, so that a failure can only stem from the options in the row.
    // Asking for help counts as a parser failure too.
    std::vector<std::string> argv = {"skerrow", "receive"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    Invocation inv = P(argv, &out);
    ASSERT_TRUE(inv.fatal.has_value()) << c.args[0];
    EXPECT_TRUE(inv.parse_failed);
    // Parser failures keep their text in the cause and leave the message empty; the checks on
    // derived settings below fill the message instead.
    EXPECT_EQ(inv.fatal->message, "");
    EXPECT_EQ(inv.fatal->cause->Message(), c.error);
    EXPECT_NE(out.find("Usage of skerrow:\n"), std::string::npos) << c.args[0];
    EXPECT_NE(out.find("  -retrieval-sla duration\n    \tretrieval sla is the maximum time we "
                       "wait for a packet to become retrievable (default 1m0s)\n"),
              std::string::npos)
        << out;
  }
}

TEST(Prepare, DerivedSettingsChecks) {
  // A zero SLA takes the segment age, 10s here, before it is compared with the flush interval, and
  // that is too short to pass. The check applies even to version.
  Invocation sla = P({"skerrow", "version", "-retrieval-sla=0", "-segment-age=10s"});
  ASSERT_TRUE(sla.fatal.has_value());
  EXPECT_EQ(sla.fatal->message, "Flush interval must be less than retrieval sla");
  EXPECT_EQ(sla.cfg.RetrievalSla, 10s);
  EXPECT_FALSE(P({"skerrow", "version", "-retrieval-sla=30s"}).fatal.has_value());
  Invocation nw = P({"skerrow", "receive", "-num-writers=0"});
  ASSERT_TRUE(nw.fatal.has_value());
  EXPECT_EQ(nw.fatal->message,
            "Number of writers per mountpoint (num-writers) must be at least 1, got 0");
}

TEST(Prepare, AutoShardOrder) {
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/skerrow-shard-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  // DATA-1 is made before DATA-0 so that the expected order cannot come from creation order;
  // "other" must be left out.
  for (const char* d : {"DATA-1", "DATA-0", "other"}) std::filesystem::create_directory(root + "/" + d);
  Invocation inv = P({"skerrow", "receive", "-autoshard", "-root=" + root});
  // Removed ahead of the assertions, so a failing one leaves no directory behind; inv already
  // holds the paths as strings.
  std::filesystem::remove_all(root);
  ASSERT_FALSE(inv.fatal.has_value());
  EXPECT_EQ(inv.cfg.Mountpoints,
            (std::vector<std::string>{root + "/DATA-0/skerrow", root + "/DATA-1/skerrow"}));
}

// A subcommand that changes its copy of the configuration.
base::Status Mutate(base::Configuration cfg, std::vector<std::string>) {
  cfg.Root = "changed";
  cfg.Mountpoints.clear();
  return base::Ok();
}

TEST(Run, SubcommandGetsACopy) {
  std::vector<Command> table = {{"mutate", "mu", Mutate, "changes its copy"}};
  Invocation inv = Prepare(table, {"mu", "-root=/keep"});
  ASSERT_NE(inv.command, nullptr);
  // Mutate clears the mount points and renames the root in its by-value parameter, so the checks
  // below must still find /keep in inv.
  EXPECT_TRUE(inv.command->function(inv.cfg, inv.rest).ok());
  EXPECT_EQ(inv.cfg.Root, "/keep");
  EXPECT_EQ(inv.cfg.Mountpoints, std::vector<std::string>{"/keep"});
  // A subcommand that returns Ok gives exit status 0. Here argv[0] alone selects it, by its alias.
  EXPECT_EQ(skerrow::Run(table, {"mu"}), 0);
}

}  // namespace
}  // namespace skerrow
