// Filter texts to their trees, their tokens, or their exact error messages.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <testnames/testnames.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "compiled_regex.h"
#include "driver.h"
#include "logsieve/logsieve.h"

namespace {

// Runs the Driver directly, so messages come back in full and not cut to the C interface's buffer.
// The result is the serialized tree, the message behind the word ERROR, or a marker when the parse
// succeeded without building a tree, as it does for blank text.
std::string compileToText(const std::string& text,
                          unsigned long regexBudget = BroLogFilter::kMaxFilterRegexInstructions) {
  BroLogFilter::Driver driver;
  // Set before Parse, because the patterns are charged against it during the parse.
  driver.regexBudget = regexBudget;
  try {
    driver.Parse(text.c_str());
  } catch (const std::exception& e) {
    return std::string("ERROR ") + e.what();
  }
  return driver.root ? driver.root->Serialize() : "<empty>";
}

// The tokens the parser read, from its trace: each "Reading a token" line is
// followed by the token or by the scanner's exception.
std::string tokensOf(const std::string& text) {
  std::ostringstream trace;
  // The old buffer must be put back before trace goes out of scope, or cerr would keep writing
  // into a destroyed stream.
  auto* old = std::cerr.rdbuf(trace.rdbuf());
  BroLogFilter::Driver driver;
  driver.trace = 1;
  try {
    // Exceptions are swallowed here, since a failing text also has tokens worth comparing and the
    // buffer has to be restored in either case.
    driver.Parse(text.c_str());
  } catch (...) {
  }
  std::cerr.rdbuf(old);
  std::istringstream lines(trace.str());
  std::string line, out;
  bool reading = false;
  while (std::getline(lines, line)) {
    // The flag describes the line before this one, so it is tested first and updated at the end of
    // the loop. A token line loses its fixed prefix. A line without that prefix, such as a caught
    // exception, is kept as it stands.
    if (reading) {
      const std::string next = "Next token is token ";
      if (line.rfind(next, 0) == 0) line = line.substr(next.size());
      out += (out.empty() ? "" : " ") + line;
    }
    reading = line == "Reading a token";
  }
  return out;
}

// Shared by both suites below: expected is a tree or message in one and a list of tokens in the
// other.
struct Case {
  const char* text;
  const char* expected;
};

const std::string I1 = "'{type: TYPE_INT, val: 1}'";

class Trees : public testing::TestWithParam<Case> {};

TEST_P(Trees, CompileToTreeOrMessage) {
  EXPECT_EQ(compileToText(GetParam().text), GetParam().expected) << "text: " << GetParam().text;
}

// In the trees, # marks a field, a quoted brace a constant and square brackets a list. The cases
// fix the precedence: not binds tighter than and, which binds tighter than or, and equal operators
// group to the left. The forms is not null, not in and !~ have no node of their own but become NOT
// over the positive form. In strings a backslash is dropped and the next character kept, so \n
// gives the letter n. In patterns it is dropped before a slash or a dot, and a doubled one leaves
// a single backslash.
INSTANTIATE_TEST_SUITE_P(Grammar, Trees, testing::Values(
  Case{"", "<empty>"},
  Case{" \t\n ", "<empty>"},
  Case{"true", "'{type: TYPE_BOOL, val: 1}'"},
  Case{"FALSE", "'{type: TYPE_BOOL, val: 0}'"},
  Case{"x", "ERROR Error parsing 'x' [syntax error]"},
  Case{"5", "ERROR Error parsing '5' [syntax error]"},
  Case{"x == 1", "ERROR Error parsing 'x == 1' [syntax error]"},
  Case{"x = 1", "{==, #x, '{type: TYPE_INT, val: 1}'}"},
  Case{"a = 5 and b is null", "{AND, {==, #a, '{type: TYPE_INT, val: 5}'}, {IS NULL, #b}}"},
  Case{"x = 1 or y = 2 and z = 3",
       "{OR, {==, #x, '{type: TYPE_INT, val: 1}'}, {AND, {==, #y, '{type: TYPE_INT, val: 2}'}, "
       "{==, #z, '{type: TYPE_INT, val: 3}'}}}"},
  Case{"x = 1 and y = 2 or z = 3",
       "{OR, {AND, {==, #x, '{type: TYPE_INT, val: 1}'}, {==, #y, '{type: TYPE_INT, val: 2}'}}, "
       "{==, #z, '{type: TYPE_INT, val: 3}'}}"},
  Case{"not x = 1 and y = 2 or z = 3",
       "{OR, {AND, {NOT, {==, #x, '{type: TYPE_INT, val: 1}'}}, {==, #y, '{type: TYPE_INT, val: 2}'}}, "
       "{==, #z, '{type: TYPE_INT, val: 3}'}}"},
  Case{"a = 1 and b = 2 and c = 3",
       "{AND, {AND, {==, #a, '{type: TYPE_INT, val: 1}'}, {==, #b, '{type: TYPE_INT, val: 2}'}}, "
       "{==, #c, '{type: TYPE_INT, val: 3}'}}"},
  Case{"a = 1 and (b = 2 or c = 3)",
       "{AND, {==, #a, '{type: TYPE_INT, val: 1}'}, {OR, {==, #b, '{type: TYPE_INT, val: 2}'}, "
       "{==, #c, '{type: TYPE_INT, val: 3}'}}}"},
  Case{"a = 1 or (b = 2 or c = 3) or d = 4",
       "{OR, {OR, {==, #a, '{type: TYPE_INT, val: 1}'}, {OR, {==, #b, '{type: TYPE_INT, val: 2}'}, "
       "{==, #c, '{type: TYPE_INT, val: 3}'}}}, {==, #d, '{type: TYPE_INT, val: 4}'}}"},
  Case{"not not true", "{NOT, {NOT, '{type: TYPE_BOOL, val: 1}'}}"},
  Case{"x is not null", "{NOT, {IS NULL, #x}}"},
  Case{"x IS NOT NULL", "{NOT, {IS NULL, #x}}"},
  Case{"x is null", "{IS NULL, #x}"},
  Case{"x is not 1", "ERROR Error parsing 'x is not 1' [syntax error]"},
  Case{"x = null", "ERROR Error parsing 'x = null' [syntax error]"},
  Case{"x !~ /a/i", "{NOT, {~, #x, '{type: TYPE_PATTERN, val: a}'}}"},
  Case{"x not ~ /a/", "ERROR Error parsing 'x not ~ /a/' [syntax error]"},
  Case{"x not in [1, 2]",
       "{NOT, {IN, #x, ['{type: TYPE_INT, val: 1}', '{type: TYPE_INT, val: 2}']}}"},
  Case{"not x in [1, 2]",
       "{NOT, {IN, #x, ['{type: TYPE_INT, val: 1}', '{type: TYPE_INT, val: 2}']}}"},
  Case{"x in [\"a\", 2]", "{IN, #x, ['{type: TYPE_STRING, val: a}', '{type: TYPE_INT, val: 2}']}"},
  Case{"x in [[1], 2]", "{IN, #x, [['{type: TYPE_INT, val: 1}'], '{type: TYPE_INT, val: 2}']}"},
  Case{"[1] in x", "{IN, ['{type: TYPE_INT, val: 1}'], #x}"},
  Case{"[] in x", "ERROR Error parsing '[] in x' [syntax error]"},
  Case{"[1,] in x", "ERROR Error parsing '[1,] in x' [syntax error]"},
  Case{"x = y = z", "ERROR Error parsing 'x = y = z' [syntax error]"},
  Case{"x = (1)", "ERROR Error parsing 'x = (1)' [syntax error]"},
  Case{"(x = 1", "ERROR Error parsing '(x = 1' [syntax error]"},
  Case{"x = 1)", "ERROR Error parsing 'x = 1)' [syntax error]"},
  Case{"x in 10.0.0.0/8", "{IN, #x, '{type: TYPE_SUBNET, val: 10.0.0.0/8}'}"},
  Case{"x in 10.0.0.0 / 8", "{IN, #x, '{type: TYPE_SUBNET, val: 10.0.0.0/8}'}"},
  Case{"x in 10.1.2.3/8", "{IN, #x, '{type: TYPE_SUBNET, val: 10.1.2.3/8}'}"},
  Case{"x in fe80::/10", "{IN, #x, '{type: TYPE_SUBNET, val: fe80::/10}'}"},
  Case{"x = 10 / 2", "ERROR Error parsing 'x = 10 / 2' [unterminated regex]"},
  Case{"$LOG = \"conn\"", "{==, #$log, '{type: TYPE_STRING, val: conn}'}"},
  Case{"$log = \"conn\"", "{==, #$log, '{type: TYPE_STRING, val: conn}'}"},
  Case{"$logx = 1", "ERROR Error parsing '$logx = 1' [syntax error]"},
  Case{"$ x", "ERROR Error parsing '$ x' [invalid character \u2018$\u2019]"},
  Case{"not(x=1)", "{NOT, {==, #x, '{type: TYPE_INT, val: 1}'}}"},
  Case{"x !in y", "ERROR Error parsing 'x !in y' [invalid character \u2018!\u2019]"},
  Case{"x & y", "ERROR Error parsing 'x & y' [invalid character \u2018&\u2019]"},
  Case{"x | y", "ERROR Error parsing 'x | y' [invalid character \u2018|\u2019]"},
  Case{"x = +1", "ERROR Error parsing 'x = +1' [invalid character \u2018+\u2019]"},
  Case{"x = 'a'", "ERROR Error parsing 'x = 'a'' [invalid character \u2018'\u2019]"},
  Case{"x = 1\r", "ERROR Error parsing 'x = 1\r' [invalid character \u2018\r\u2019]"},
  Case{"x = #", "ERROR Error parsing 'x = #' [invalid character \u2018#\u2019]"},
  Case{"x = 1.2.3.4 #", "ERROR Error parsing 'x = 1.2.3.4 #' [invalid character \u2018#\u2019]"},
  Case{"x = - 5", "ERROR Error parsing 'x = - 5' [invalid character \u2018-\u2019]"},
  Case{"x = -5", "{==, #x, '{type: TYPE_INT, val: -5}'}"},
  Case{"x-1 = 2", "{==, #x-1, '{type: TYPE_INT, val: 2}'}"},
  Case{"id.orig_h = a.b.c", "{==, #id.orig_h, #a.b.c}"},
  Case{"_x = trueish", "{==, #_x, #trueish}"},
  Case{"x = true.x", "{==, #x, #true.x}"},
  Case{"x = 1.5.6", "ERROR Error parsing 'x = 1.5.6' [invalid character \u2018.\u2019]"},
  Case{"x = 1.2.3", "ERROR Error parsing 'x = 1.2.3' [invalid character \u2018.\u2019]"},
  Case{"x = .5", "ERROR Error parsing 'x = .5' [invalid character \u2018.\u2019]"},
  Case{"x = 1.2.3.4", "{==, #x, '{type: TYPE_ADDR, val: 1.2.3.4}'}"},
  Case{"x = 2.", "{==, #x, '{type: TYPE_DOUBLE, val: 2}'}"},
  Case{"x = 1.5", "{==, #x, '{type: TYPE_DOUBLE, val: 1.5}'}"},
  Case{"x = 90s", "{==, #x, '{type: TYPE_DOUBLE, val: 90}'}"},
  Case{"x = 5d", "{==, #x, '{type: TYPE_DOUBLE, val: 432000}'}"},
  Case{"x = -1.5h", "{==, #x, '{type: TYPE_DOUBLE, val: -5400}'}"},
  Case{"x = 3.w", "{==, #x, '{type: TYPE_DOUBLE, val: 1.8144e+06}'}"},
  Case{"x = ::1", "{==, #x, '{type: TYPE_ADDR, val: ::1}'}"},
  Case{"x = ::ffff:1.2.3.4", "{==, #x, '{type: TYPE_ADDR, val: ::ffff:1.2.3.4}'}"},
  Case{"x = ::", "ERROR Error parsing 'x = ::' [invalid character \u2018:\u2019]"},
  Case{"x = a:b", "ERROR Error parsing 'x = a:b' [invalid character \u2018:\u2019]"},
  Case{"x = \u00e9", "ERROR Error parsing 'x = \u00e9' [invalid character \u2018\u00e9\u2019]"},
  Case{"x = \u201d", "ERROR Error parsing 'x = \u201d' [invalid character \u2018\u201d\u2019]"},
  Case{"x = \u2018", "ERROR Error parsing 'x = \u2018' [invalid character \u2018\u2018\u2019]"},
  Case{"x = \"abc", "ERROR Error parsing 'x = \"abc' [unterminated string]"},
  Case{"x = \u201cabc", "ERROR Error parsing 'x = \u201cabc' [unterminated string]"},
  Case{"x = \"a\\", "ERROR Error parsing 'x = \"a\\' [unterminated string]"},
  Case{"x ~ /a", "ERROR Error parsing 'x ~ /a' [unterminated regex]"},
  Case{"x ~ /a/I", "ERROR Error parsing 'x ~ /a/I' [invalid regex flag \u2018I\u2019]"},
  Case{"x ~ /a/\"", "ERROR Error parsing 'x ~ /a/\"' [invalid regex flag \u2018\"\u2019]"},
  Case{"x ~ /a/ix", "ERROR Error parsing 'x ~ /a/ix' [invalid regex flag \u2018x\u2019]"},
  Case{"x ~ /a/ii", "ERROR Error parsing 'x ~ /a/ii' [syntax error]"},
  Case{"x ~ /a/and y = 1", "ERROR Error parsing 'x ~ /a/and y = 1' [invalid regex flag \u2018a\u2019]"},
  Case{"(x ~ /a/)", "{~, #x, '{type: TYPE_PATTERN, val: a}'}"},
  Case{"[/a/i, 1] in x", "{IN, ['{type: TYPE_PATTERN, val: a}', '{type: TYPE_INT, val: 1}'], #x}"},
  Case{"x ~ /a\\/b/", "{~, #x, '{type: TYPE_PATTERN, val: a/b}'}"},
  Case{"x ~ /a\\.b/", "{~, #x, '{type: TYPE_PATTERN, val: a.b}'}"},
  Case{"x ~ /a\\\\.b/", "{~, #x, '{type: TYPE_PATTERN, val: a\\.b}'}"},
  Case{"x = \"a\\\"b\"", "{==, #x, '{type: TYPE_STRING, val: a\"b}'}"},
  Case{"x = \"a\\\\b\"", "{==, #x, '{type: TYPE_STRING, val: a\\b}'}"},
  Case{"x = \"a\\nb\"", "{==, #x, '{type: TYPE_STRING, val: anb}'}"},
  Case{"x = \"a\nb\"", "{==, #x, '{type: TYPE_STRING, val: a\nb}'}"},
  Case{"x = \"\u201ca\u201d\"", "{==, #x, '{type: TYPE_STRING, val: \u201ca\u201d}'}"},
  Case{"x = \u201ca \u201cb\u201d c\u201d", "{==, #x, '{type: TYPE_STRING, val: a \u201cb\u201d c}'}"},
  Case{"x = \u201ca\"b\u201d", "{==, #x, '{type: TYPE_STRING, val: a\"b}'}"},
  Case{"x = \u201ca\\\u201db\u201d", "{==, #x, '{type: TYPE_STRING, val: a\u201db}'}"},
  Case{"x = \u201c\u20ac\u201d", "{==, #x, '{type: TYPE_STRING, val: \u20ac}'}"},
  // Literal conversion failures pass through without the parse frame.
  Case{"x = 2147483648", "ERROR Error converting '2147483648' to INTEGER"},
  Case{"x = 2147483647", "{==, #x, '{type: TYPE_INT, val: 2147483647}'}"},
  Case{"x = -2147483649", "ERROR Error converting '-2147483649' to INTEGER"},
  Case{"x = 10.0.0.256", "ERROR '10.0.0.256' is not a valid IPv4 address"},
  Case{"x = 1:2:3:4:5:6:7:8:9::", "ERROR '1:2:3:4:5:6:7:8:9::' is not a valid IPv6 address"},
  Case{"x in 10.0.0.0/33", "ERROR Error converting '33' to prefix bit length [not in range [0:32]]"},
  Case{"x in ::1/129", "ERROR Error converting '129' to prefix bit length [not in range [0:128]]"},
  Case{"x in 10.0.0.0/-1", "ERROR Error converting '-1' to prefix bit length [not in range [0:32]]"},
  Case{"x in 10.0.0.300/40", "ERROR Error converting '40' to prefix bit length [not in range [0:32]]"},
  Case{"x in 10.0.0.300/4", "ERROR '10.0.0.300' is not a valid IPv4 address"},
  Case{"x = 2024-00-00T24:00:60+24:59", "ERROR Could not parse datetime '2024-00-00T24:00:60+24:59'"},
  Case{"x = 2024-01-15T10:30:00", "ERROR Error parsing 'x = 2024-01-15T10:30:00' [syntax error]"},
  Case{"x = 1970-01-01T00:00:00Z", "{==, #x, '{type: TYPE_DOUBLE, val: 0}'}"}),
  [](const auto& info) { return testnames::FromText(info.index, info.param.text); });

class Tokens : public testing::TestWithParam<Case> {};

TEST_P(Tokens, ScanAsExpected) {
  EXPECT_EQ(tokensOf(GetParam().text), GetParam().expected) << "text: " << GetParam().text;
}

// The list ends where the parser gave up, so it also shows how far a bad text was read: x == 1
// stops at the second equals sign. The scanner takes the longest token it can and does not require
// a blank after it: 5ms is the interval 5m followed by the name s, and 5-1 is the two numbers 5
// and -1.
INSTANTIATE_TEST_SUITE_P(Scanner, Tokens, testing::Values(
  Case{"x == 1", "\"identifier\" (x) \"==\" () \"==\" ()"},
  Case{"not(x=1)",
       "\"!\" () \"(\" () \"identifier\" (x) \"==\" () \"integer number\" (1) \")\" () \"end of input\" ()"},
  Case{"x = 5-1", "\"identifier\" (x) \"==\" () \"integer number\" (5) \"integer number\" (-1)"},
  Case{"x = 1e5", "\"identifier\" (x) \"==\" () \"integer number\" (1) \"identifier\" (e5)"},
  Case{"x = 0x10", "\"identifier\" (x) \"==\" () \"integer number\" (0) \"identifier\" (x10)"},
  Case{"x = 5ms", "\"identifier\" (x) \"==\" () \"time interval\" (5m) \"identifier\" (s)"},
  Case{"x = 5 s", "\"identifier\" (x) \"==\" () \"integer number\" (5) \"identifier\" (s)"},
  Case{"x = 5S", "\"identifier\" (x) \"==\" () \"integer number\" (5) \"identifier\" (S)"},
  Case{"$logx", "\"$log\" () \"identifier\" (x)"},
  Case{"x = 2024-01-15T10:30:00+01:00",
       "\"identifier\" (x) \"==\" () \"time & date\" (2024-01-15T10:30:00+01:00) \"end of input\" ()"},
  Case{"x = 2024-01-15T10:30:00",
       "\"identifier\" (x) \"==\" () \"integer number\" (2024) \"integer number\" (-01)"},
  Case{"2024-01-15 10:30:00Z", "\"integer number\" (2024) \"integer number\" (-01)"},
  Case{"x = 1::", "\"identifier\" (x) \"==\" () \"IPv6 address\" (1::) \"end of input\" ()"},
  Case{"x = dead:beef::1 ", "\"identifier\" (x) \"==\" () \"IPv6 address\" (dead:beef::1) \"end of input\" ()"},
  Case{"x = 1:2:3:4:5:6:7:8:1.2.3.4",
       "\"identifier\" (x) \"==\" () \"IPv6 address\" (1:2:3:4:5:6:7:8:1.2.3.4) \"end of input\" ()"},
  Case{"x = 1:::1.2.3.4", "\"identifier\" (x) \"==\" () \"IPv6 address\" (1:::1.2.3.4) \"end of input\" ()"},
  Case{"x = ::1.2.3.4", "\"identifier\" (x) \"==\" () \"IPv6 address\" (::1) Caught exception: invalid character \u2018.\u2019"},
  Case{"x in 10.0.0.0 / 8",
       "\"identifier\" (x) \"in\" () \"IPv4 address\" (10.0.0.0) \"/\" () \"integer number\" (8) \"end of input\" ()"},
  Case{"x ~ /a/i",
       "\"identifier\" (x) \"~\" () \"regular expression\" (a) \"regex case insensitive flag\" () \"end of input\" ()"},
  Case{"x ~ /a/ii", "\"identifier\" (x) \"~\" () \"regular expression\" (a) \"regex case insensitive flag\" () "
                    "\"regex case insensitive flag\" ()"},
  Case{"x ~ /a/,", "\"identifier\" (x) \"~\" () \"regular expression\" (a) \",\" ()"},
  Case{"x = \"a", "\"identifier\" (x) \"==\" () Caught exception: unterminated string"}),
  [](const auto& info) { return testnames::FromText(info.index, info.param.text); });

TEST(Driver, EveryParseStartsInTheInitialState) {
  // Each of these fails with the scanner left after an address, a pattern or
  // inside a string; the next text must still open a pattern with its slash.
  for (const char* failing : {"x = 10.0.0.1", "x ~ /a/ x", "x = \"abc", "x = 10.0.0.1 =", "x ~ /a/i i"}) {
    // The outcome is ignored. This call is made for the state it might leave behind.
    compileToText(failing);
    EXPECT_EQ(compileToText("/a/ ~ x"), "{~, '{type: TYPE_PATTERN, val: a}', #x}") << "after " << failing;
  }
}

// The same text is compiled with both variants, so the difference in output comes from the debug
// variant alone.
TEST(Driver, TraceOnlyWhenAskedFor) {
  char error[QM_ERROR_BUFFER_SIZE];
  testing::internal::CaptureStderr();
  qm_filter_free(qm_filter_compile("x = 1", error));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  qm_filter_free(qm_filter_compile_dbg("x = 1", error));
  std::string trace = testing::internal::GetCapturedStderr();
  // Calling rfind with position 0 looks at the start of the string and nowhere else. The result is
  // 0 when the text begins with the argument and npos otherwise, and the tests in this file use
  // both outcomes.
  EXPECT_EQ(trace.rfind("Starting parse\n", 0), 0u) << trace;
  EXPECT_NE(trace.find("Shifting token \"integer number\" (1)"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Cleanup: popping"), std::string::npos) << trace;
}

TEST(Driver, TraceShowsAnErrorPassingThrough) {
  std::ostringstream trace;
  auto* old = std::cerr.rdbuf(trace.rdbuf());
  BroLogFilter::Driver driver;
  driver.trace = 1;
  // EXPECT_THROW catches the exception, so the next line runs and cerr gets its buffer back.
  EXPECT_THROW(driver.Parse("x = 99999999999"), std::runtime_error);
  std::cerr.rdbuf(old);
  EXPECT_NE(trace.str().find("Exception caught: cleaning lookahead and stack\n"), std::string::npos) << trace.str();
  // A literal that cannot be converted leaves the parser as an exception, so no parse message is
  // recorded. The root stays empty too: a failed parse leaves no partial tree.
  EXPECT_TRUE(driver.message.empty());
  EXPECT_FALSE(driver.root);
}

TEST(Driver, RefusesTreesDeeperThanTheLimit) {
  std::string deep;
  // Adds one not fewer than the limit. With the 999 nots, the operand true makes exactly 1000
  // levels and is accepted, and one more not is refused.
  for (unsigned i = 0; i + 1 < BroLogFilter::kMaxFilterDepth; ++i) deep += "not ";
  EXPECT_NE(compileToText(deep + "true").rfind("ERROR", 0), 0u);
  std::string tooDeep = "not " + deep + "true";
  EXPECT_EQ(compileToText(tooDeep), "ERROR Error parsing '" + tooDeep + "' [filter nested deeper than 1000 levels]");

  // Nesting by parentheses counts; a flat chain of terms does not.
  std::string nested = "x = 1", chain = "x = 1";
  // Each pass puts the previous text in parentheses as the right-hand term of a new and, so the
  // tree grows deeper by one run each time.
  for (unsigned i = 0; i < BroLogFilter::kMaxFilterDepth; ++i) nested = "x = 1 and (" + nested + ")";
  // Alternates or and and over 3000 terms without parentheses. This is three times the limit in
  // terms, yet the tree stays within it.
  for (unsigned i = 0; i < 3 * BroLogFilter::kMaxFilterDepth; ++i) chain += i % 2 ? " and x = 1" : " or x = 1";
  EXPECT_NE(compileToText(nested).find("[filter nested deeper than 1000 levels]"), std::string::npos);
  EXPECT_EQ(compileToText(chain).rfind("ERROR", 0), std::string::npos);

  // Lists nest as nodes, unlike plain parentheses, so brackets of the same number are refused.
  EXPECT_NE(compileToText("x in " + std::string(100000, '[') + "1" + std::string(100000, ']')).find("[filter nested deeper than 1000 levels]"),
            std::string::npos);
  // Deep parentheses build no nodes; the parser's stack grows on the heap.
  std::string parens(100000, '(');
  EXPECT_EQ(compileToText(parens + "true" + std::string(100000, ')')), "'{type: TYPE_BOOL, val: 1}'");
  // A million parentheses would exhaust the stack of a parser that called itself for each one.
  EXPECT_EQ(compileToText(std::string(1000000, '(') + "x = 1" + std::string(1000000, ')')).rfind("ERROR", 0),
            std::string::npos);

  // The levels as logsieve/README.md counts them: an operand is one, and each
  // comparison, not, and/or run and list one above what it holds.
  auto nots = [](unsigned n) {
    std::string s;
    while (n-- > 0) s += "not ";
    return s;
  };
  auto lists = [](unsigned n) { return std::string(n, '[') + "1" + std::string(n, ']'); };
  // The comparison takes two levels, one for itself and one for its operands, so 998 nots reach
  // 1000 and are accepted while 999 reach 1001.
  EXPECT_EQ(compileToText(nots(998) + "x = 1").rfind("ERROR", 0), std::string::npos);
  EXPECT_EQ(compileToText(nots(999) + "x = 1").rfind("ERROR", 0), 0u);
  // The number 1 is one level, the 998 lists add 998 and the search adds one, again 1000.
  EXPECT_EQ(compileToText("x in " + lists(998)).rfind("ERROR", 0), std::string::npos);
  EXPECT_EQ(compileToText("x in " + lists(999)).rfind("ERROR", 0), 0u);
  // The and run adds a level above the comparison, so there is room for one not fewer: 997 + 1 + 2
  // is 1000.
  EXPECT_EQ(compileToText(nots(997) + "(x = 1 and y = 2)").rfind("ERROR", 0), std::string::npos);
  EXPECT_EQ(compileToText(nots(998) + "(x = 1 and y = 2)").rfind("ERROR", 0), 0u);
}

// A text is refused as soon as the parser is deeper in it than the limit:
// what follows is never read, neither the closing parentheses and brackets
// it lacks nor a literal that cannot be converted.
TEST(Driver, RefusesTooDeepATextAsSoonAsItIsThatDeep) {
  auto repeated = [](const std::string& piece, int n) {
    std::string s;
    while (n-- > 0) s += piece;
    return s;
  };
  // The first three texts lack their closing parentheses or brackets, so reading to the end would
  // give a plain syntax error. The last two end in a number too large for an INTEGER, which would
  // give a conversion error if it were reached. Getting the nesting reason for all five shows that
  // the parse stopped earlier.
  for (const std::string& text : {repeated("not (x = 1 or ", 100000), "x in " + repeated("[", 100000),
                                  "x in " + repeated("[1, ", 100000), repeated("not ", 1001) + "x = 99999999999",
                                  repeated("x = 1 and (", 1000) + "x = 99999999999"}) {
    const std::string result = compileToText(text), reason = "' [filter nested deeper than 1000 levels]";
    // Just the beginning and the reason are compared, because the longer texts are not quoted
    // whole. The streamed 40 bytes keep a failure readable.
    EXPECT_EQ(result.rfind("ERROR Error parsing '", 0), 0u) << text.substr(0, 40);
    EXPECT_EQ(result.substr(result.size() - reason.size()), reason) << text.substr(0, 40);
  }
}

// Of a long text a failure quotes the start; the C interface shows no more
// than 255 bytes of it anyway.
TEST(Driver, AFailureQuotesTheStartOfALongText) {
  const std::string text = "x = 1 " + std::string(200000, 'y');
  // The quote holds the first 65536 bytes and then three dots. This limit belongs to the Driver
  // and applies before the C interface fits the message to its buffer.
  EXPECT_EQ(compileToText(text), "ERROR Error parsing '" + text.substr(0, 65536) + "...' [syntax error]");
  // The opening takes 5 bytes and the letters 65530, so the two-byte character starts at offset
  // 65535 and straddles the limit of 65536. It is left out whole, and the quote is one byte
  // shorter. The stray y at the end causes the failure.
  const std::string cutInUtf8 = "x = \"" + std::string(65530, 'a') + "\u00e9\" y";
  EXPECT_EQ(compileToText(cutInUtf8), "ERROR Error parsing '" + cutInUtf8.substr(0, 65535) + "...' [syntax error]");
}

// The instructions of a filter's patterns add up until they pass its budget;
// a pattern the engine rejects compiles to nothing and costs nothing.
TEST(Driver, RegularExpressionsOfAFilterShareOneBudget) {
  const std::string pattern = "a{500}b";
  // The cost is measured and not written down as a number, so the test does not depend on how the
  // engine lays out its program.
  const unsigned each = BroLogFilter::AST::CompiledRegex(pattern, true).programSize();
  // Confirms that the counted repetition is expanded into instructions; otherwise the budgets
  // below would be too small to mean much.
  ASSERT_GT(each, 500u);
  auto patterns = [&](int n) {
    std::string s = "x ~ /" + pattern + "/";
    for (int i = 1; i < n; ++i) s += " or x ~ /" + pattern + "/";
    return s;
  };
  // Three patterns use up the budget exactly and pass, because the limit is broken by going over
  // it, not by reaching it. A fourth pattern, or a budget smaller by one, fails.
  EXPECT_EQ(compileToText(patterns(3), 3 * each).rfind("ERROR", 0), std::string::npos);
  EXPECT_EQ(compileToText(patterns(4), 3 * each),
            "ERROR Error parsing '" + patterns(4) + "' [regular expressions larger than " +
                std::to_string(3 * each) + " instructions in all]");
  EXPECT_EQ(compileToText(patterns(3), 3 * each - 1).rfind("ERROR", 0), 0u);
  // Both patterns here are ones the engine rejects, so they pass even a budget of 0 and stay in
  // the tree as written.
  EXPECT_EQ(compileToText("x ~ /(/ or x ~ /a{2000}/", 0),
            "{OR, {~, #x, '{type: TYPE_PATTERN, val: (}'}, {~, #x, '{type: TYPE_PATTERN, val: a{2000}}'}}");
  // A pattern that does compile costs at least one instruction, so a budget of 0 refuses it with
  // the flag and without.
  for (const char* text : {"x ~ /a/", "x ~ /a/i"})
    EXPECT_EQ(compileToText(text, 0),
              std::string("ERROR Error parsing '") + text + "' [regular expressions larger than 0 instructions in all]");
}

// A NUL-terminated text of `length` bytes, `head` first and `tail` last,
// blanks between, that takes little memory however long it is: the blanks
// are one small file mapped again and again.
class HugeText {
 public:
  HugeText(const std::string& head, size_t length, const std::string& tail) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t chunk = 1 << 20;
    // Room for the text and its NUL, rounded up to whole pages. With pages of 4096 bytes, a length
    // of 2^32 + 14 gives 2^32 + 4096.
    size_ = (length + 1 + page - 1) / page * page;
    // Reserves one range of addresses without access. The fixed mappings below then replace parts
    // of this range and cannot land on memory that belongs to something else.
    void* base = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("no address space");
    base_ = static_cast<char*>(base);
    int fd = memfd_create("blanks", 0);
    if (fd < 0 || ftruncate(fd, chunk) != 0) throw std::runtime_error("no memfd");
    void* blanks = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (blanks == MAP_FAILED) throw std::runtime_error("memfd not mapped");
    // The blanks are written once, through a temporary mapping. The repeated read-only mappings
    // below show the same megabyte of the file.
    std::memset(blanks, ' ', chunk);
    munmap(blanks, chunk);
    // The step is a whole number of pages, as a fixed mapping needs, and the last piece is cut to
    // what remains. For 2^32 + 4096 bytes this makes 4097 mappings.
    for (size_t at = 0; at < size_; at += chunk)
      if (mmap(base_ + at, std::min(chunk, size_ - at), PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED)
        throw std::runtime_error("memfd not mapped");
    // The mappings keep the file alive, so its descriptor is no longer needed.
    close(fd);
    // The first and the last pages are writable copies that hold the ends.
    const size_t tailStart = (length - tail.size()) / page * page;
    // Rounds the head up to whole pages, since a mapping cannot cover less.
    own(0, (head.size() + page - 1) / page * page);
    own(tailStart, size_ - tailStart);
    // The copies come after both calls of own, because own fills its pages with blanks and would
    // erase text already there if the two ranges overlapped.
    std::memcpy(base_, head.data(), head.size());
    std::memcpy(base_ + length - tail.size(), tail.data(), tail.size());
    // Index length is one past the text; the extra byte in size_ makes room for it.
    base_[length] = '\0';
  }
  // One call releases the whole range, including the mappings placed inside it.
  ~HugeText() { munmap(base_, size_); }
  // A copy would hold the same address, and the range would be unmapped twice.
  HugeText(const HugeText&) = delete;
  HugeText& operator=(const HugeText&) = delete;
  const char* c_str() const { return base_; }

 private:
  // Swaps the shared file pages in this range for private ones that can be written. Both arguments
  // must be multiples of the page size. New anonymous pages are zero, so they are filled with
  // blanks again: a NUL left there would end the text early.
  void own(size_t at, size_t n) {
    if (mmap(base_ + at, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
      throw std::runtime_error("no page");
    std::memset(base_ + at, ' ', n);
  }

  char* base_ = nullptr;
  size_t size_ = 0;
};

// A text longer than the scanner takes is refused, not cut to its length
// modulo 2^32 (this one would then read as true alone and match).
TEST(Driver, RefusesTextsLongerThanTheScannerTakes) {
  ASSERT_EQ(BroLogFilter::kMaxFilterText, 2147483645u);
  // Modulo 2^32 this length is 14, which covers the word true and 10 of the blanks behind it. A
  // scanner that kept just the low 32 bits would therefore see a valid filter.
  const size_t length = (size_t{1} << 32) + 14;
  HugeText text("true", length, " and false");
  // Reads the 10 bytes of the tail and stops at the NUL, which proves the end is in place without
  // a walk through four gigabytes.
  ASSERT_EQ(std::string(text.c_str() + length - 10), " and false");
  char error[QM_ERROR_BUFFER_SIZE] = {};
  qm_filter* f = qm_filter_compile(text.c_str(), error);
  EXPECT_EQ(f, nullptr);
  // Matters if the expectation above fails: the filter that should not exist is then released.
  qm_filter_free(f);
  // This message has no quote from the text, unlike the syntax errors.
  EXPECT_STREQ(error, "filter text longer than 2147483645 bytes");
}

// The scanner's allocations failing one by one: every one is a compile
// failure with a message, never the end of the process.
TEST(Driver, ScannerOutOfMemoryIsACompileFailure) {
  std::vector<std::string> messages;
  // The number selects which allocation fails. Once it is larger than the number of allocations
  // the compile makes, the compile succeeds, which is why a filter is accepted here and skipped.
  for (int n = 0; n < 8; ++n) {
    BroLogFilter::detail::failScannerAllocation(n);
    char error[QM_ERROR_BUFFER_SIZE] = {};
    qm_filter* f = qm_filter_compile("x = \"some text\"", error);
    // Turned off right after the compile, so that no later scan in this process meets the planned
    // failure.
    BroLogFilter::detail::failScannerAllocation(-1);
    if (f != nullptr) {
      qm_filter_free(f);
      continue;
    }
    messages.push_back(error);
  }
  // Without this the loop below would pass on an empty list, having checked nothing.
  ASSERT_FALSE(messages.empty());
  for (const auto& m : messages) EXPECT_EQ(m.rfind("out of dynamic memory in ", 0), 0u) << m;
  // The three named functions show that the failures reached different allocations in the
  // scanner's setup and not the same one again and again.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "out of dynamic memory in yy_scan_bytes()"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "out of dynamic memory in yy_scan_buffer()"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "out of dynamic memory in yyensure_buffer_stack()"),
            messages.end());
  char error[QM_ERROR_BUFFER_SIZE];
  // After the failures a normal compile must work again, so none of them may leave the scanner in
  // a broken state.
  qm_filter* f = qm_filter_compile("x = 1", error);
  EXPECT_NE(f, nullptr);
  qm_filter_free(f);
}

}  // namespace
