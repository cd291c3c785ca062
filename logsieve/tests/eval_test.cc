// Filters evaluated over records built here, through the C interface.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logsieve/logsieve.h"
#include "test_values.h"

namespace {

using logsieve_test::Values;
using zeek::threading::Field;
using zeek::threading::Value;

// A unique_ptr skips its deleter when it holds null, so a Filter made from a failed compile is
// destroyed without a call to qm_filter_free.
struct FilterDeleter {
  void operator()(qm_filter* f) const { qm_filter_free(f); }
};
// Pairs qm_record_init with qm_record_free, so a test that leaves early through a failed ASSERT
// still releases its record.
struct RecordDeleter {
  void operator()(qm_record* r) const { qm_record_free(r); }
};
using Filter = std::unique_ptr<qm_filter, FilterDeleter>;
using Record = std::unique_ptr<qm_record, RecordDeleter>;

// Uses EXPECT, not ASSERT, because a function that returns a value cannot contain ASSERT. On a
// failed compile it records the failure and hands back an empty Filter. Matching with that gives
// 0, so a case that expects 0 would look right by itself, but the test has failed here already.
Filter compile(const std::string& text) {
  // Zeroed so that the text streamed into the failure message is a terminated string whatever the
  // compile left in it.
  char error[QM_ERROR_BUFFER_SIZE] = {};
  qm_filter* f = qm_filter_compile(text.c_str(), error);
  EXPECT_NE(f, nullptr) << text << ": " << error;
  return Filter(f);
}

// A conn-like stream, with the quirks the lookup has to get right: an
// absent value, a name used twice and names differing only in case.
class ConnRecord : public testing::Test {
 protected:
  // Appends to both vectors in step, because the field at index i describes the value at index i
  // when the record is matched. The field takes its type from the value, so the two cannot
  // disagree. The name is kept as a bare pointer, so callers pass string literals.
  void add(const char* name, Value* value) {
    fields_.push_back(Field{name, nullptr, static_cast<zeek::TypeTag>(value->type), zeek::TYPE_VOID, true});
    values_.push_back(value);
  }

  // Builds the columns first and the record last. The record describes the fields, while the
  // values stay in values_ and are handed over at match time. gtest creates a new fixture for each
  // test, so no test sees another's columns.
  void SetUp() override {
    // The half second puts this time strictly between 2023-11-14T22:13:20Z, which is 1700000000,
    // and the second after it, so both the > and the < case have to keep the fraction.
    add("ts", v.real(1700000000.5, zeek::TYPE_TIME));
    add("uid", v.text("CHhAvVGS1DHFjwGM9"));
    add("id.orig_h", v.addr("10.1.2.3"));
    add("id.orig_p", v.port(51234));
    add("id.resp_h", v.addr("2001:db8::1"));
    add("id.resp_p", v.port(443));
    add("proto", v.text("tcp", zeek::TYPE_ENUM));
    add("service", v.absent(zeek::TYPE_STRING));
    add("duration", v.real(90, zeek::TYPE_INTERVAL));
    // This is 2^32, whose low 32 bits are zero. A comparison that cut the count to 32 bits would
    // find it equal to 0 and not greater than 1, the opposite of what the table expects.
    add("orig_bytes", v.count(4294967296));
    add("tags", v.set({v.text("a"), v.text("b")}));
    add("hops", v.vector({v.count(1), v.count(2), v.count(3)}));
    add("local_orig", v.boolean(true));
    add("net", v.subnet("10.1.0.0", 112));  // as Zeek delivers IPv4 subnets
    // The first of two equal names wins: the table expects dup = 1 to match and dup = 2 not to.
    add("dup", v.integer(1));
    add("dup", v.integer(2));
    // Found by exact case. Each spelling must lead to its own value, and UID, which differs from
    // uid in case alone, counts as an unknown name.
    add("Name", v.text("upper"));
    add("name", v.text("lower"));
    // The explicit length of 3 is needed: built from the literal alone, the string would end at
    // the NUL and blob and blob2 would both be "a".
    add("blob", v.text(std::string("a\0b", 3)));
    add("blob2", v.text(std::string("a\0c", 3)));
    // A present string of no bytes, unlike the absent service. It is found inside uid, while uid
    // is not found inside it.
    add("empty", v.text(""));

    std::vector<const Field*> pointers;
    // Addresses are taken once fields_ has its final size. Taken inside add, they would dangle as
    // soon as a later push_back moved the elements.
    for (const auto& f : fields_) pointers.push_back(&f);
    char error[QM_ERROR_BUFFER_SIZE];
    // The pointer array is local to SetUp and gone by the time a test matches, so the record must
    // not depend on it after this call.
    record_.reset(qm_record_init("conn", static_cast<int32_t>(pointers.size()), pointers.data(), error));
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use record_
    // without checking it.
    ASSERT_TRUE(record_) << error;
  }

  // Compiles the text anew for each call and frees the filter on return, so no case depends on an
  // earlier one. The result is passed through as the int the C function returned.
  int match(const std::string& text) {
    Filter f = compile(text);
    return qm_record_match(f.get(), record_.get(), values_.data());
  }

  // Makes the values that values_ points to. Members are destroyed in reverse order, so being
  // declared first lets it outlive the pointers and the record.
  Values v;
  std::vector<Field> fields_;
  std::vector<const Value*> values_;
  Record record_;
};

// The result is an int and not a bool, so that a return value other than 0 or 1 would show up as a
// mismatch.
struct Expect {
  const char* filter;
  int matches;
};

const Expect kConnCases[] = {
    {"true", 1},
    {"false", 0},
    {"uid = \"CHhAvVGS1DHFjwGM9\"", 1},
    {"uid != \"CHhAvVGS1DHFjwGM9\"", 0},
    {"uid = \"chhavvgs1dhfjwgm9\"", 0},
    {"id.orig_h = 10.1.2.3", 1},
    {"id.orig_h in 10.1.0.0/16", 1},
    {"id.orig_h in 10.2.0.0/16", 0},
    {"id.orig_h not in 10.2.0.0/16", 1},
    {"id.orig_h in [192.168.0.0/16, 10.0.0.0/8]", 1},
    {"id.resp_h in 2001:db8::/32", 1},
    {"id.resp_h in 10.0.0.0/8", 0},  // an error: different families
    {"not id.resp_h in 10.0.0.0/8", 1},
    {"id.resp_h = ::1", 0},
    {"id.resp_p = 443", 1},
    {"id.resp_p in [22, 80, 443]", 1},
    {"id.resp_p in [22, 80]", 0},
    {"id.resp_p > 1024", 0},
    {"id.orig_p >= 1024 and id.orig_p <= 65535", 1},
    {"proto = \"tcp\"", 1},
    {"proto in [\"udp\", \"tcp\"]", 1},
    {"proto ~ /^t/", 1},
    {"proto ~ /^T/", 0},
    {"proto ~ /^T/i", 1},
    {"/^T/i ~ proto", 1},
    {"proto !~ /udp/", 1},
    {"\"cp\" in proto", 1},
    {"\"CP\" in proto", 0},
    {"ts > 2023-11-14T22:13:20Z", 1},
    {"ts < 2023-11-14T22:13:21Z", 1},
    {"ts >= 1700000000", 1},
    {"duration = 90s", 1},
    {"duration = 1.5m", 1},
    {"duration < 2m", 1},
    {"orig_bytes = 0", 0},
    {"orig_bytes > 1", 1},
    {"orig_bytes = \"x\"", 0},
    {"not orig_bytes = \"x\"", 1},
    {"\"a\" in tags", 1},
    {"\"c\" in tags", 0},
    {"3 in hops", 1},
    {"\"x\" in hops", 0},
    {"not \"x\" in hops", 1},
    {"local_orig = true", 1},
    {"local_orig = 5", 1},
    {"net = 10.1.0.0/16", 1},
    {"net = 10.1.255.255/16", 1},
    {"net = 10.1.0.0/17", 0},
    // An absent value and an unknown name are missing: comparisons are
    // false either way, a null test is true, a search is an error.
    {"service is null", 1},
    {"service is not null", 0},
    {"service = \"http\"", 0},
    {"service != \"http\"", 0},
    {"service in [\"http\"]", 0},
    {"not service in [\"http\"]", 1},
    {"service ~ /http/", 0},
    {"service !~ /http/", 1},
    {"nosuch is null", 1},
    {"nosuch = 1", 0},
    {"uid is null", 0},
    {"UID is null", 1},
    {"Name = \"upper\"", 1},
    {"name = \"lower\"", 1},
    {"dup = 1", 1},
    {"dup = 2", 0},
    {"$log = \"conn\"", 1},
    {"$LOG = \"dns\"", 0},
    {"$log in [\"dns\", \"conn\"]", 1},
    {"$log ~ /^co/", 1},
    {"$log is null", 0},
    // Strings that differ only past a NUL byte are different, wherever two
    // strings are compared.
    {"blob = blob2", 0},
    {"blob = blob", 1},
    {"blob != blob2", 1},
    {"blob in [blob2]", 0},
    {"blob in [blob2, blob]", 1},
    {"blob2 in blob", 0},
    {"empty in uid", 1},
    {"uid in empty", 0},
    {"[uid, 1] = [\"CHhAvVGS1DHFjwGM9\", 1]", 1},
    {"[1, 2] = [2, 1]", 0},
    {"[service] = [service]", 0},  // sets with a missing element are unequal
    {"\"x\" in [service, \"x\"]", 1},
    {"10.1.2.3 in [service, 10.0.0.0/8]", 1},
    {"[1] in [[1], 2]", 1},
    {"[uid] in [[uid], 2]", 1},
    {"[uid] in [[proto], 2]", 0},
    {"uid = 1 or proto = \"tcp\"", 1},
    {"uid = 1 and proto = \"tcp\"", 0},
    {"not (uid = 1 or proto = \"udp\")", 1},
    {"x ~ /(/", 0},
    {"uid ~ /(/", 0},
    {"uid ~ /(/i", 0},
    {"uid ~ /\\\\d/", 0},  // no Perl classes in POSIX syntax: the pattern is rejected
    {"uid ~ /[[:digit:]]/", 1},
    {"uid ~ /C.h/", 1},
    {"uid ~ /9$/", 1},
};

// EXPECT lets the loop run on after a mismatch, and the streamed filter text tells which row
// failed.
TEST_F(ConnRecord, FiltersMatchAsExpected) {
  for (const auto& c : kConnCases) {
    EXPECT_EQ(match(c.filter), c.matches) << c.filter;
  }
}

// The filter is true, which matches the fixture's record, so a result of 0 can come from the null
// argument alone.
TEST_F(ConnRecord, NullArgumentsNeverMatch) {
  Filter t = compile("true");
  // A bogus array pointer shows that it is not read.
  auto bogus = reinterpret_cast<const qm_value* const*>(uintptr_t{8});
  EXPECT_EQ(qm_record_match(nullptr, record_.get(), bogus), 0);
  EXPECT_EQ(qm_record_match(t.get(), nullptr, bogus), 0);
  // Blank text is not a compile error: compile expects a non-null filter for it. That filter has
  // no condition to satisfy and gives 0 even with a good record and values, the opposite of the
  // filter true.
  Filter empty = compile("   ");
  EXPECT_EQ(qm_record_match(empty.get(), record_.get(), values_.data()), 0);
}

// A null value array is allowed. The names are still known to the record, yet uid is null turns
// from 0 in the table above to 1 here. $log keeps working because it comes from the record and not
// from the values.
TEST_F(ConnRecord, WithoutValuesEveryFieldIsMissing) {
  for (const Expect& c : {Expect{"uid is null", 1}, Expect{"uid = 1", 0}, Expect{"true", 1},
                          Expect{"$log = \"conn\"", 1}}) {
    Filter f = compile(c.filter);
    EXPECT_EQ(qm_record_match(f.get(), record_.get(), nullptr), c.matches) << c.filter;
  }
}

// The label goes directly before the digit with no separator, and a null label adds nothing. The
// three calls therefore write abc1, 0 and 1, one line for each call.
TEST_F(ConnRecord, DebugMatchWritesLabelAndResult) {
  Filter yes = compile("proto = \"tcp\"");
  Filter no = compile("proto = \"udp\"");
  // Capturing starts after both compiles, so the comparison below covers what the matches write
  // and nothing earlier.
  testing::internal::CaptureStderr();
  EXPECT_EQ(qm_record_match_dbg(yes.get(), record_.get(), values_.data(), "abc"), 1);
  EXPECT_EQ(qm_record_match_dbg(no.get(), record_.get(), values_.data(), nullptr), 0);
  EXPECT_EQ(qm_record_match_dbg(yes.get(), record_.get(), values_.data(), nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "abc1\n0\n1\n");
}

// Values a caller got wrong: a vector or set with a negative element count
// or no element array, and sets nested a million deep. Such a value is
// refused: every comparison, search and test of it is false, nothing else.
TEST(MalformedValues, AreRefusedWithoutCrashing) {
  Values v;
  // Two separate sets, so that deep = deep2 has two different objects to compare.
  logsieve_test::DeepSet deep(1000000), deep2(1000000);
  // The column good is the control. The cases good = good and 1 in good expect 1, which shows that
  // the record and the lookup work and that the zeros come from the malformed values.
  const std::vector<std::pair<const char*, Value*>> columns = {
      {"x", v.withoutElements(-5)},
      {"y", v.withoutElements(-5)},
      {"s", v.withoutElements(-1, zeek::TYPE_TABLE)},
      {"n", v.withoutElements(3)},
      {"good", v.vector({v.integer(1), v.integer(2)})},
      {"deep", deep.top()},
      {"deep2", deep2.top()},
  };
  std::vector<Field> fields;
  std::vector<const Value*> values;
  for (const auto& [name, value] : columns) {
    fields.push_back(Field{name, nullptr, static_cast<zeek::TypeTag>(value->type), zeek::TYPE_VOID, false});
    values.push_back(value);
  }
  std::vector<const Field*> pointers;
  for (const auto& f : fields) pointers.push_back(&f);
  char error[QM_ERROR_BUFFER_SIZE];
  Record record(qm_record_init("bad", static_cast<int32_t>(pointers.size()), pointers.data(), error));
  ASSERT_TRUE(record) << error;
  // A refused value makes = and != false alike, so x != y is not the negation of x = y here. The
  // forms 1 not in x and not deep = deep2 do give 1, because they negate a search or comparison
  // that came out false. The null test of x is 0: the value is malformed, not missing.
  const Expect cases[] = {
      {"x = y", 0},        {"x != y", 0},       {"x = x", 0},          {"x = good", 0},
      {"good = x", 0},     {"good != x", 0},    {"1 in x", 0},         {"1 not in x", 1},
      {"x in [1, 2]", 0},  {"x = true", 0},     {"x != false", 0},     {"x < good", 0},
      {"1 in s", 0},       {"s = s", 0},        {"1 in n", 0},         {"n = good", 0},
      {"deep = deep2", 0}, {"deep != deep2", 0}, {"1 in deep", 0},     {"[1] in deep", 0},
      {"not deep = deep2", 1}, {"x is null", 0}, {"good = good", 1},  {"1 in good", 1},
  };
  for (const auto& c : cases) {
    Filter f = compile(c.filter);
    EXPECT_EQ(qm_record_match(f.get(), record.get(), values.data()), c.matches) << c.filter;
  }
}

// The name and log strings are overwritten after the record is made. A record that had kept the
// pointers would no longer find uid or dns.
TEST(RecordInit, CopiesWhatTheCallerPasses) {
  Values v;
  std::string name = "uid", secondary = "second", log = "dns";
  Field field{name.c_str(), secondary.c_str(), zeek::TYPE_STRING, zeek::TYPE_VOID, false};
  const Field* fields[] = {&field};
  char error[QM_ERROR_BUFFER_SIZE];
  Record record(qm_record_init(log.c_str(), 1, fields, error));
  ASSERT_TRUE(record);
  name = "xyz";
  log = "abc";
  const Value* values[] = {v.text("C1")};
  // The temporary filter lives until the end of the whole expression, so the pointer from get()
  // stays valid during the match.
  EXPECT_EQ(qm_record_match(compile("uid = \"C1\" and $log = \"dns\"").get(), record.get(), values), 1);

  // No fields and a null field array make a valid record. The name x is then missing, although the
  // value array passed along has an entry.
  Record none(qm_record_init("weird", 0, nullptr, error));
  ASSERT_TRUE(none);
  EXPECT_EQ(qm_record_match(compile("$log = \"weird\" and x is null").get(), none.get(), values), 1);
  // A negative count with a null array must be taken as having no fields, not read as a large
  // unsigned number.
  Record negative(qm_record_init("", -3, nullptr, error));
  ASSERT_TRUE(negative);
  EXPECT_EQ(qm_record_match(compile("$log = \"\"").get(), negative.get(), nullptr), 1);

  // A descriptor field without a name is never found.
  Field unnamed{nullptr, nullptr, zeek::TYPE_STRING, zeek::TYPE_VOID, false};
  const Field* unnamedFields[] = {&unnamed};
  Record withUnnamed(qm_record_init("x", 1, unnamedFields, error));
  ASSERT_TRUE(withUnnamed);
  // The lookup has to step past the null name without comparing it. Then uid counts as missing,
  // even though the first value is a string.
  EXPECT_EQ(qm_record_match(compile("uid is null").get(), withUnnamed.get(), values), 1);
}

TEST(CompileErrors, MessageInTheBufferPaddedWithNul) {
  char error[QM_ERROR_BUFFER_SIZE];
  // Filling the buffer with X makes the bytes behind the message tell whether the compile wrote
  // NULs there or left them alone.
  std::memset(error, 'X', sizeof error);
  EXPECT_EQ(qm_filter_compile("x == 1", error), nullptr);
  std::string expected = "Error parsing 'x == 1' [syntax error]";
  EXPECT_EQ(std::string(error), expected);
  // ASSERT stops at the first wrong byte, where EXPECT would report one failure for each remaining
  // byte.
  for (size_t i = expected.size(); i < sizeof error; ++i) ASSERT_EQ(error[i], '\0') << i;

  std::memset(error, 'X', sizeof error);
  // The debug variant writes its parse trace to stderr. It is captured and dropped here, since
  // this test is about the message alone.
  testing::internal::CaptureStderr();
  EXPECT_EQ(qm_filter_compile_dbg("local_orig", error), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(error, "Error parsing 'local_orig' [syntax error]");

  // A message of exactly 255 bytes arrives whole.
  std::string fits = "x = 1 " + std::string(255 - 31 - 6, 'y');
  // The frame takes 31 bytes: 15 for the opening up to the quote and 16 for the closing quote and
  // reason. With the 6 bytes of x = 1 and its blank, 218 letters remain, and 31 + 6 + 218 is 255.
  ASSERT_EQ(qm_filter_compile(fits.c_str(), error), nullptr);
  EXPECT_EQ(std::string(error), "Error parsing '" + fits + "' [syntax error]");

  // A literal that cannot be converted has its own message, which quotes the literal and not the
  // whole filter.
  EXPECT_EQ(qm_filter_compile("x = 99999999999", error), nullptr);
  EXPECT_STREQ(error, "Error converting '99999999999' to INTEGER");
}

// A message too long for the buffer keeps its reason: the quoted filter text
// is shortened and marked "..." instead.
struct LongErrorCase {
  // Becomes part of the gtest test name, so it has to be unique in the table and made of letters
  // and digits.
  const char* name;
  std::string text;
  const char* before;  // what precedes the quoted text
  const char* reason;  // what follows it
  std::string quotes = {};  // the text quoted, when not the whole filter
  // gtest finds this by argument-dependent lookup and prints the short name in place of the whole
  // struct with its long filter text.
  friend void PrintTo(const LongErrorCase& c, std::ostream* os) { *os << c.name; }
};

class LongCompileErrors : public testing::TestWithParam<LongErrorCase> {};

// Needed for pieces of more than one byte, which the std::string fill constructor cannot repeat. A
// count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Takes the message apart by length: the fixed beginning, the quoted part, then the dots and the
// reason. The quoted part must be a prefix of the source text.
TEST_P(LongCompileErrors, KeepTheReasonAndShortenTheQuotedText) {
  const auto& c = GetParam();
  char error[QM_ERROR_BUFFER_SIZE];
  std::memset(error, 'X', sizeof error);
  ASSERT_EQ(qm_filter_compile(c.text.c_str(), error), nullptr);
  // Checked before the buffer is read as a C string. It was filled with X, so without a terminator
  // the next line would read past its end.
  ASSERT_EQ(error[QM_ERROR_BUFFER_SIZE - 1], '\0');
  std::string got(error);
  std::string tail = std::string("...") + c.reason;
  // Keeps the subtractions below from wrapping around when a message is shorter than its fixed
  // parts.
  ASSERT_GE(got.size(), std::strlen(c.before) + tail.size()) << got;
  EXPECT_EQ(got.rfind(c.before, 0), 0u) << got;
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
  std::string quoted = got.substr(std::strlen(c.before), got.size() - std::strlen(c.before) - tail.size());
  // An empty quotes means the message quotes the filter itself. The conversion cases set it,
  // because their messages quote just the literal.
  const std::string& source = c.quotes.empty() ? c.text : c.quotes;
  EXPECT_EQ(source.rfind(quoted, 0), 0u) << "not the start of the text: " << quoted;
  // As much of the text as fits, less at most one cut UTF-8 sequence.
  EXPECT_GE(got.size(), QM_ERROR_BUFFER_SIZE - 4u) << got;
  EXPECT_LE(got.size(), QM_ERROR_BUFFER_SIZE - 1u);
  EXPECT_NE(static_cast<unsigned char>(got[std::strlen(c.before) + quoted.size()]) & 0xC0, 0x80u);
  for (size_t i = got.size(); i < sizeof error; ++i) ASSERT_EQ(error[i], '\0') << i;
}

// Each text is too long for the buffer, so shortening has to happen. The two typographic cases
// differ by one z, which shifts the two-byte characters by one position: wherever the limit falls,
// it would split a character in one of them.
INSTANTIATE_TEST_SUITE_P(
    Buffer, LongCompileErrors,
    testing::Values(
        LongErrorCase{"SyntaxError", "x = 1 " + std::string(400, 'y'), "Error parsing '", "' [syntax error]"},
        LongErrorCase{"NestedTooDeep", repeat("not ", 1001) + "true", "Error parsing '",
                      "' [filter nested deeper than 1000 levels]"},
        LongErrorCase{"NestedTooDeepInParentheses", repeat("not (", 1001) + "true" + std::string(1001, ')'),
                      "Error parsing '", "' [filter nested deeper than 1000 levels]"},
        LongErrorCase{"UnterminatedString", "x = \"" + std::string(300, 'a'), "Error parsing '",
                      "' [unterminated string]"},
        // Two-byte characters: the cut falls between them, never inside one.
        LongErrorCase{"UnterminatedTypographicString",
                      "x = \xE2\x80\x9C" + repeat("\xC3\xA9", 150), "Error parsing '", "' [unterminated string]"},
        LongErrorCase{"UnterminatedTypographicStringOffByOne",
                      "x = \xE2\x80\x9Cz" + repeat("\xC3\xA9", 150), "Error parsing '", "' [unterminated string]"},
        LongErrorCase{"UnterminatedRegex", "uid ~ /" + std::string(300, 'b'), "Error parsing '",
                      "' [unterminated regex]"},
        LongErrorCase{"IntegerOutOfRange", "x = " + std::string(300, '9'), "Error converting '", "' to INTEGER",
                      std::string(300, '9')},
        LongErrorCase{"RealOutOfRange", "x = 1" + std::string(400, '0') + ".5", "Error converting '", "' to REAL",
                      "1" + std::string(400, '0') + ".5"},
        LongErrorCase{"PrefixLength", "x in 10.0.0.0/" + std::string(300, '7'), "Error converting '",
                      "' to prefix bit length [stoi]", std::string(300, '7')}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs `work` on a thread with a stack far smaller than a recursion once per
// term of a long chain would need, so such a recursion crashes the test.
void onSmallStack(const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // With 512 KiB and 100000 terms there are about 5 bytes of stack for each term, far less than a
  // call frame takes.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // It captures nothing, so it converts to the plain function pointer that pthread_create takes.
  // The work itself travels through the void pointer argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  // Joining before the return keeps the caller's function object and the locals it refers to alive
  // while the thread uses them.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Machine-made filters list many alternatives: flat chains of any length
// compile, match the right records and are released without recursing once
// per term.
TEST(LongChains, HundredThousandTermsCompileMatchAndFree) {
  constexpr int kTerms = 100000;
  std::string anyOf = "x = 0", noneOf = "x != 0", pairs = "(x = 0 and y = 0)";
  for (int i = 1; i < kTerms; ++i) {
    anyOf += " or x = " + std::to_string(i);
    noneOf += " and x != " + std::to_string(i);
    // The pairs stop at 49999, because each holds two comparisons: 50000 pairs make the same
    // 100000 comparisons as the other two filters.
    if (i < kTerms / 2) pairs += " or (x = " + std::to_string(i) + " and y = " + std::to_string(i) + ")";
  }
  Values v;
  Field fx{"x", nullptr, zeek::TYPE_COUNT, zeek::TYPE_VOID, false};
  Field fy{"y", nullptr, zeek::TYPE_COUNT, zeek::TYPE_VOID, false};
  const Field* fields[] = {&fx, &fy};
  // The rows hit the first term, the last pair, half a pair, the last term and no term. For x =
  // 49999 and y = 1 the any-of chain matches, but the pairs do not, since the pair with that x
  // wants y = 49999. The value kTerms is one past the largest listed, so just the none-of chain
  // matches.
  struct {
    uint64_t x, y;
    int anyOf, noneOf, pairs;
  } cases[] = {
      {0, 0, 1, 0, 1},
      {49999, 49999, 1, 0, 1},
      {49999, 1, 1, 0, 0},
      {kTerms - 1, 0, 1, 0, 0},
      {kTerms, kTerms, 0, 1, 0},
  };
  onSmallStack([&] {
    char error[QM_ERROR_BUFFER_SIZE] = {};
    Record record(qm_record_init("conn", 2, fields, error));
    // An ASSERT inside the lambda leaves the lambda and nothing more; the thread then ends and is
    // joined as usual.
    ASSERT_TRUE(record) << error;
    std::vector<Filter> filters;
    // This order fixes the indexes 0, 1 and 2 used in the matches below.
    for (const std::string* text : {&anyOf, &noneOf, &pairs}) {
      filters.emplace_back(qm_filter_compile(text->c_str(), error));
      ASSERT_TRUE(filters.back()) << error;
    }
    for (const auto& c : cases) {
      const Value* values[] = {v.count(c.x), v.count(c.y)};
      EXPECT_EQ(qm_record_match(filters[0].get(), record.get(), values), c.anyOf) << c.x;
      EXPECT_EQ(qm_record_match(filters[1].get(), record.get(), values), c.noneOf) << c.x;
      EXPECT_EQ(qm_record_match(filters[2].get(), record.get(), values), c.pairs) << c.x << " " << c.y;
    }
    // Released while still on the small stack, so that freeing the long chains is held to the same
    // limit as compiling and matching them.
    filters.clear();
  });
}

// What a caller must not pass still ends as a failure, never as a crash: a
// null text or log name is a compile or record failure with a message, and a
// null error buffer is never written.
TEST(NullArguments, AreFailuresWithAMessage) {
  char error[QM_ERROR_BUFFER_SIZE];
  std::memset(error, 'X', sizeof error);
  EXPECT_EQ(qm_filter_compile(nullptr, error), nullptr);
  EXPECT_STREQ(error, "no filter text (null expression)");
  // The buffer is filled again before the next call, so that a message left by the previous one
  // cannot satisfy the check.
  std::memset(error, 'X', sizeof error);
  EXPECT_EQ(qm_filter_compile_dbg(nullptr, error), nullptr);
  EXPECT_STREQ(error, "no filter text (null expression)");
  std::memset(error, 'X', sizeof error);
  EXPECT_EQ(qm_record_init(nullptr, 0, nullptr, error), nullptr);
  EXPECT_STREQ(error, "no log name (null pointer)");

  // Without a buffer, the four ways to fail are a null text, a syntax error, a literal out of
  // range and a null log name. Each must still return null.
  EXPECT_EQ(qm_filter_compile(nullptr, nullptr), nullptr);
  EXPECT_EQ(qm_filter_compile("x ==", nullptr), nullptr);
  EXPECT_EQ(qm_filter_compile("x = 99999999999", nullptr), nullptr);
  EXPECT_EQ(qm_record_init(nullptr, 0, nullptr, nullptr), nullptr);
  // A compile that succeeds needs no buffer either.
  Filter good(qm_filter_compile("true", nullptr));
  EXPECT_NE(good, nullptr);
  // A null name gives 0, the same code as an unknown one.
  EXPECT_EQ(qm_filter_exporter_mapping(nullptr), 0);
}

// The whole name must agree, including case and length. JSON, the cut name jso and the name with a
// trailing blank give 0, and defender and defender_hec have different codes although one begins
// with the other.
TEST(Exporters, CodeByExactName) {
  struct {
    const char* name;
    uint8_t code;
  } cases[] = {
      {"all", 'A'},     {"batch", 'B'},   {"syslog", 'L'},   {"splunk", 'S'},        {"kafka", 'K'},
      {"json", 'J'},    {"elasticsearch", 'E'}, {"gleaner", 'I'}, {"kinesis", 'N'}, {"hec", 'H'},
      {"defender", 'D'}, {"defender_hec", 'C'}, {"JSON", 0},   {"", 0},             {"json ", 0},
      {"jso", 0},       {"defender_he", 0}, {"unknown", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qm_filter_exporter_mapping(c.name), c.code) << c.name;
}

}  // namespace
