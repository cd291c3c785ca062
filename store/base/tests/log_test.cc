/*
 * Checks the text of log lines, the escaping of values, and the path from a logger to the sink.
 * Formatting is tested on fixed times, so whole lines can be compared. The capture tests instead
 * send real log calls through a sink that collects lines, and skip the part that depends on the
 * clock. Sink and level are shared by the whole process, so the fixture puts them back after each
 * test. Fatal lines are run in a child process, because they end it.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include "base/plainlog.h"

namespace base {
namespace {

// tm_year counts from 1900 and tm_mon from 0, so this is 5 March 2024, at 7 seconds past the
// minute.
std::tm At(int hour, int min) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = 7;
  return t;
}

TEST(LogLine, TwelveHourClockAndFieldOrder) {
  struct Case {
    int hour, min;
    const char* want_prefix;
  } clocks[] = {{0, 5, "12:05AM"}, {9, 30, "9:30AM"}, {12, 0, "12:00PM"}, {15, 4, "3:04PM"},
                {23, 59, "11:59PM"}};
  // Hours 0 and 12 both print as 12, and 15 becomes 3; the hour has no leading zero while the
  // minute keeps two digits.
  for (const auto& c : clocks) {
    std::string line = FormatLogLine(At(c.hour, c.min), Level::Info, "x", std::nullopt, {});
    EXPECT_EQ(line, std::string(c.want_prefix) + " INF x\n");
  }
  // The error comes first whatever else is there, then the fields sorted by name and not in the
  // order given.
  std::string line = FormatLogLine(At(15, 4), Level::Error, "StartHTTP", std::string("bad bind"),
                                   {{"zeta", "1"}, {"component", "http"}, {"bind", ":8080"}});
  EXPECT_EQ(line, "3:04PM ERR StartHTTP error=\"bad bind\" bind=:8080 component=http zeta=1\n");
}

TEST(LogLine, EmptyMessageAndLevels) {
  // An empty message leaves no second space between the level and the first field.
  EXPECT_EQ(FormatLogLine(At(1, 2), Level::Fatal, "", std::string("help requested"), {}),
            "1:02AM FTL error=\"help requested\"\n");
  const std::pair<Level, const char*> levels[] = {{Level::Trace, "TRC"}, {Level::Debug, "DBG"},
                                                  {Level::Info, "INF"},  {Level::Warn, "WRN"},
                                                  {Level::Error, "ERR"}, {Level::Fatal, "FTL"}};
  for (auto [l, name] : levels) EXPECT_EQ(LevelName(l), name);
}

TEST(LogLine, Quoting) {
  EXPECT_EQ(LogQuote("plain/path:1"), "plain/path:1");
  EXPECT_EQ(LogQuote("two words"), "\"two words\"");
  // The input is a quote, a backslash and a newline among letters; each is escaped, and the whole
  // is put in quotes.
  EXPECT_EQ(LogQuote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(LogQuote(""), "");
}

// A value a client chose is whole up to 64 bytes and cut past them.
TEST(LogLine, ClientValuesAreCut) {
  std::string kept(64, 'U');
  EXPECT_EQ(LogCut(kept), kept);
  // One byte too many cuts the value back to 64, and the note gives the full length, here 65.
  EXPECT_EQ(LogCut(kept + "V"), kept + "...(65 bytes)");
  EXPECT_EQ(LogCut(std::string(1000000, 'U')), kept + "...(1000000 bytes)");
}

// A UID is whatever bytes a capture process sent: what is no UTF-8 is
// escaped, so the log stays text; well-formed characters stay readable.
TEST(LogLine, BytesThatAreNoUTF8AreEscaped) {
  // In the first row the literal is split after \xfe because a hex escape would otherwise swallow
  // the letters "ab" as further digits.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C\xff\xfe" "ab", "\"C\\xff\\xfeab\""},
      {"\xc3\xa4x", "\"\xc3\xa4x\""},             // ä stays
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},       // € stays
      {"\xf0\x9f\x93\xa6", "\"\xf0\x9f\x93\xa6\""},  // a 4-byte character stays
      {"\xc3", "\"\\xc3\""},                      // cut short
      {"\xc3(", "\"\\xc3(\""},                    // no continuation byte
      {"\xc0\xaf", "\"\\xc0\\xaf\""},              // overlong "/"
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},      // overlong, three bytes
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},      // a surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xc2\x85", "\"\\u0085\""},                 // a C1 control
      {"\x80", "\"\\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogQuote(c.in), c.want) << c.in;
  // The caller quotes the uid and the line takes it as it is; a second round of quoting would
  // double the backslashes.
  std::string line = FormatLogLine(std::tm{}, Level::Error, "Invalid UID", std::nullopt,
                                   {{"uid", LogQuote(std::string("\xff\x01\x80", 3))}});
  EXPECT_EQ(line, "12:00AM ERR Invalid UID uid=\"\\xff\\x01\\x80\"\n");
}

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink refers to the fixture, so it must be removed before the fixture goes away.
    SetLogSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    SetLogLevel(Level::Info);
  }
  std::vector<std::string> lines_;
};

TEST_F(LogCapture, LevelThresholdAndComponent) {
  SetLogLevel(Level::Info);
  Logger l = Log().With("component", "janitor");
  l.Debug().Str("a", "b").Msg("hidden");
  l.Trace().Msg("hidden too");
  l.Info().Int("n", 3).Err(Errorf("boom")).Msg("shown");
  // The logger was made before this change and still follows it, so the level is looked up when a
  // line is logged.
  SetLogLevel(Level::Debug);
  l.Debug().Strs("list", {"x", "y"}).Msg("now shown");
  l.Trace().Msg("never");
  ASSERT_EQ(lines_.size(), 2u);
  // Searched for rather than compared whole, because the line starts with the current time. The
  // error stands ahead of n although it was added after it.
  EXPECT_NE(lines_[0].find(" INF shown error=boom component=janitor n=3\n"), std::string::npos)
      << lines_[0];
  EXPECT_NE(lines_[1].find(" DBG now shown component=janitor list=[\"x\",\"y\"]\n"),
            std::string::npos)
      << lines_[1];
}

TEST_F(LogCapture, PlainLine) {
  EXPECT_EQ(FormatPlainLine(At(15, 4), "Running janitor"), "2024/03/05 15:04:07 Running janitor\n");
  PlainPrintf("Failed to open {}: {}", "/x", "gone");
  ASSERT_EQ(lines_.size(), 1u);
  // The date and time take 19 characters: 10 for the date, a space and 8 for the time.
  EXPECT_EQ(lines_[0].substr(19), " Failed to open /x: gone\n");
}

TEST(LogFatal, WritesLineThenExitsOne) {
  // The statement runs in a child process, and the pattern is matched against what that child
  // writes to standard error.
  EXPECT_EXIT(Log().Fatal().Err(Errorf("cause")).Msg("exiting main"),
              ::testing::ExitedWithCode(1), "FTL exiting main error=cause");
  EXPECT_EXIT(PlainFatal("bye"), ::testing::ExitedWithCode(1), " bye");
}

}  // namespace
}  // namespace base
