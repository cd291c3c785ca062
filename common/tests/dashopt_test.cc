/*
 * Runs argument lists through a FlagSet and compares the variables it fills, the arguments it
 * leaves over and the text it writes. A table covers parsing, with a new Fixture for each row, and
 * two further tests pin the usage listing byte for byte. The last test calls the valuetext
 * duration functions directly, without a FlagSet. Output is captured in a string through the
 * callback given to SetOutput, so messages and listings can be compared as plain text.
 */
#include "dashopt/dashopt.h"

#include <gtest/gtest.h>

#include "valuetext/valuetext.h"

namespace dashopt {
namespace {

using namespace std::chrono_literals;

// These initial values differ from the registered defaults: n starts at 0 here, yet the row
// without arguments expects 1, so that row shows that the registered defaults reach the variables.
struct Opts {
  bool debug = false;
  std::string bind;
  int64_t n = 0;
  // No table row sets or checks this one; it serves the listing, where a default of 0 is not
  // shown.
  int64_t u = 0;
  Duration age{0};
};

// The flags write through pointers into `o` and the output callback holds `this`, so a Fixture
// must stay where it was constructed.
struct Fixture {
  Opts o;
  FlagSet fs{"skerrow"};
  std::string out;
  Fixture() {
    fs.SetOutput([this](std::string_view s) { out += s; });
    fs.BoolVar(&o.debug, "debug", false, "sets log level to debug");
    fs.StringVar(&o.bind, "pkt-bind", "/run/skerry-ulk", "bind to this unix socket");
    fs.Int64Var(&o.n, "num-writers", 1, "Number of writers per mountpoint");
    fs.Int64Var(&o.u, "u", 0, "a count");
    fs.DurationVar(&o.age, "segment-age", 30min, "Max age of segment file");
  }
};

TEST(DashOpt, ParsesTheOptionSyntax) {
  struct Case {
    // Holds no program name: element 0 is already read as an option.
    std::vector<std::string> args;
    // Also selects what is compared: in rows with an error, the fields after it are fillers that
    // the loop does not read.
    const char* error;  // nullptr: success
    // Parsing stops at the first non-option, so "-num-writers=3" after "UID" stays here and n
    // keeps 1. A "--" is dropped, a lone "-" is kept.
    std::vector<std::string> rest;
    // The last occurrence wins: "-debug=T" followed by "-debug=0" gives false.
    bool debug;
    // A separate value is taken even if it looks like an option ("-debug"), and only the first "="
    // splits, so "a=b" survives whole.
    const char* bind;
    // 9223372036854775808 is 2^63, one above INT64_MAX, hence the out of range row.
    int64_t n;
    Duration age;
  } cases[] = {
      {{}, nullptr, {}, false, "/run/skerry-ulk", 1, 30min},
      {{"-debug"}, nullptr, {}, true, "/run/skerry-ulk", 1, 30min},
      {{"--debug=false"}, nullptr, {}, false, "/run/skerry-ulk", 1, 30min},
      {{"-debug=T", "-debug=0"}, nullptr, {}, false, "/run/skerry-ulk", 1, 30min},
      // A boolean takes no separate value: "false" is the first non-option.
      {{"-debug", "false"}, nullptr, {"false"}, true, "/run/skerry-ulk", 1, 30min},
      {{"-pkt-bind", "/tmp/s"}, nullptr, {}, false, "/tmp/s", 1, 30min},
      {{"--pkt-bind=/tmp/s"}, nullptr, {}, false, "/tmp/s", 1, 30min},
      {{"-pkt-bind="}, nullptr, {}, false, "", 1, 30min},
      {{"-pkt-bind", "-debug"}, nullptr, {}, false, "-debug", 1, 30min},
      {{"-pkt-bind=a=b"}, nullptr, {}, false, "a=b", 1, 30min},
      {{"-num-writers=0x10"}, nullptr, {}, false, "/run/skerry-ulk", 16, 30min},
      {{"-num-writers=010"}, nullptr, {}, false, "/run/skerry-ulk", 8, 30min},
      {{"-num-writers=0o17"}, nullptr, {}, false, "/run/skerry-ulk", 15, 30min},
      {{"-num-writers=0b101"}, nullptr, {}, false, "/run/skerry-ulk", 5, 30min},
      {{"-num-writers=-1_000"}, nullptr, {}, false, "/run/skerry-ulk", -1000, 30min},
      {{"-num-writers=+7"}, nullptr, {}, false, "/run/skerry-ulk", 7, 30min},
      {{"-segment-age=1h30m"}, nullptr, {}, false, "/run/skerry-ulk", 1, 90min},
      {{"-segment-age", "1.5s"}, nullptr, {}, false, "/run/skerry-ulk", 1, 1500ms},
      {{"-segment-age=0"}, nullptr, {}, false, "/run/skerry-ulk", 1, 0s},
      {{"search", "-debug"}, nullptr, {"search", "-debug"}, false, "/run/skerry-ulk", 1, 30min},
      {{"-debug", "UID", "-num-writers=3"}, nullptr, {"UID", "-num-writers=3"}, true,
       "/run/skerry-ulk", 1, 30min},
      {{"--", "-debug"}, nullptr, {"-debug"}, false, "/run/skerry-ulk", 1, 30min},
      {{"-", "-debug"}, nullptr, {"-", "-debug"}, false, "/run/skerry-ulk", 1, 30min},
      {{"-nope"}, "unknown option -nope", {}, false, "", 0, 0s},
      {{"---debug"}, "malformed option ---debug: an option is -name or --name", {}, false, "", 0, 0s},
      {{"-=x"}, "malformed option -=x: an option is -name or --name", {}, false, "", 0, 0s},
      {{"-pkt-bind"}, "option -pkt-bind needs a value", {}, false, "", 0, 0s},
      {{"-debug=yes"}, "option -debug: \"yes\" is not true or false", {}, false, "", 0, 0s},
      {{"-num-writers=abc"}, "option -num-writers: \"abc\" is not an integer", {}, false, "", 0, 0s},
      {{"-num-writers="}, "option -num-writers: \"\" is not an integer", {}, false, "", 0, 0s},
      {{"-num-writers=1_"}, "option -num-writers: \"1_\" is not an integer", {}, false, "", 0, 0s},
      {{"-num-writers=0x"}, "option -num-writers: \"0x\" is not an integer", {}, false, "", 0, 0s},
      {{"-num-writers=08"}, "option -num-writers: \"08\" is not an integer (a leading 0 makes it octal)", {}, false, "", 0, 0s},
      {{"-num-writers=9223372036854775808"},
       "option -num-writers: \"9223372036854775808\" is out of range", {}, false, "", 0, 0s},
      {{"-segment-age=10"}, "option -segment-age: \"10\" has no unit (ns, us, ms, s, m or h)", {}, false, "", 0, 0s},
      {{"-segment-age=1d"}, "option -segment-age: \"1d\" has the unknown unit \"d\" (ns, us, ms, s, m or h)", {}, false, "", 0, 0s},
      {{"-h"}, "help requested", {}, false, "", 0, 0s},
      {{"--help"}, "help requested", {}, false, "", 0, 0s},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto err = f.fs.Parse(c.args);
    // Indexing an empty vector is undefined, so the row without arguments gets its own label.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    if (c.error == nullptr) {
      // ASSERT leaves the whole test, so later rows do not run after a failure here.
      ASSERT_FALSE(err.has_value()) << label << ": " << err->message;
      EXPECT_EQ(f.fs.Args(), c.rest) << label;
      EXPECT_EQ(f.o.debug, c.debug) << label;
      EXPECT_EQ(f.o.bind, c.bind) << label;
      EXPECT_EQ(f.o.n, c.n) << label;
      EXPECT_EQ(f.o.age, c.age) << label;
      EXPECT_EQ(f.out, "") << label;
    } else {
      // Must be an ASSERT, because the lines below dereference err.
      ASSERT_TRUE(err.has_value()) << label;
      EXPECT_EQ(err->message, c.error);
      bool help = std::string(c.error) == "help requested";
      EXPECT_EQ(err->help, help);
      // The message (not for help) then the listing.
      std::string want_head = help ? "Usage of skerrow:\n" : std::string(c.error) + "\nUsage of skerrow:\n";
      // Only the head is compared; the full listing has its own test.
      EXPECT_EQ(f.out.substr(0, want_head.size()), want_head) << label;
    }
  }
}

TEST(DashOpt, UsageListing) {
  Fixture f;
  f.fs.PrintUsage();
  // Options come out sorted by name, not in order of registration. Defaults of false and 0 are
  // left out, and a string default is quoted.
  EXPECT_EQ(f.out,
            "Usage of skerrow:\n"
            "  -debug\n"
            "    \tsets log level to debug\n"
            "  -num-writers int\n"
            "    \tNumber of writers per mountpoint (default 1)\n"
            "  -pkt-bind string\n"
            "    \tbind to this unix socket (default \"/run/skerry-ulk\")\n"
            "  -segment-age duration\n"
            "    \tMax age of segment file (default 30m0s)\n"
            "  -u int\n"
            "    \ta count\n");
}

// The backquoted word replaces the type word "string" and loses its quotes in the description.
TEST(DashOpt, ShortBoolOnOneLineAndBackquotedName) {
  FlagSet fs("x");
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  bool v;
  std::string s;
  fs.BoolVar(&v, "v", true, "verbose");
  fs.StringVar(&s, "ifs", "", "a comma-separated `list` of interfaces");
  fs.PrintDefaults();
  EXPECT_EQ(out,
            "  -ifs list\n"
            "    \ta comma-separated list of interfaces\n"
            "  -v\tverbose (default true)\n");
}

// ParseDuration returns the error text, or nothing on success, so EXPECT_FALSE means that the text
// parsed.
TEST(ValueText, DurationTexts) {
  Duration d;
  // 1 hour plus 5 * (1 hour / 10) is 90 minutes; the sign applies to the total.
  EXPECT_FALSE(valuetext::ParseDuration("-1.5h", &d));
  EXPECT_EQ(d, -90min);
  EXPECT_FALSE(valuetext::ParseDuration("1\xc2\xb5s", &d));
  EXPECT_EQ(d, 1us);
  EXPECT_FALSE(valuetext::ParseDuration(".5ms", &d));
  EXPECT_EQ(d, 500us);
  EXPECT_EQ(*valuetext::ParseDuration("", &d), "\"\" is not a duration such as 90s or 1h30m");
  EXPECT_EQ(*valuetext::ParseDuration("10", &d), "\"10\" has no unit (ns, us, ms, s, m or h)");
  EXPECT_EQ(*valuetext::ParseDuration("3x", &d), "\"3x\" has the unknown unit \"x\" (ns, us, ms, s, m or h)");
  // The digits fit in 64 bits; the limit is passed on conversion to nanoseconds, where at most
  // 2562047 whole hours fit.
  EXPECT_EQ(*valuetext::ParseDuration("9999999999h", &d), "duration \"9999999999h\" is out of range");
  EXPECT_EQ(*valuetext::ParseDuration(".s", &d), "\".s\" is not a duration such as 90s or 1h30m");
  // The magnitude 2^63 has no positive int64_t, so FormatDuration negates it as unsigned.
  EXPECT_EQ(valuetext::FormatDuration(Duration(INT64_MIN)), "-2562047h47m16.854775808s");
  EXPECT_EQ(valuetext::FormatDuration(Duration(INT64_MAX)), "2562047h47m16.854775807s");
}

}  // namespace
}  // namespace dashopt
