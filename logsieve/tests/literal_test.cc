// Literal texts to constant values, and their conversion failures.
#include <gtest/gtest.h>
#include <testnames/testnames.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "ast.h"

namespace {

using namespace BroLogFilter::AST;

// Expects an operand that really is a constant; for another kind the cast gives null, which is
// then dereferenced. The reference points into the operand, so the operand has to stay alive while
// it is used, either in a variable or as a temporary within one expression.
const Value& valueOf(const pOperand& op) { return *std::dynamic_pointer_cast<ConstantOperand>(op)->value.value; }

// Turns the exception into text that can be compared exactly. The fallback text makes a missing
// failure show up as a mismatch. An exception of another type is not caught here and fails the
// test.
template <typename F>
std::string failure(F make) {
  try {
    make();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no failure)";
}

struct DateTime {
  const char* text;
  double seconds;
};

class DateTimes : public testing::TestWithParam<DateTime> {};

// The operand is held in a variable because v refers to a value inside it. Comparing doubles for
// equality is sound here, since whole seconds of this size are represented exactly.
TEST_P(DateTimes, SecondsSinceTheEpoch) {
  pOperand op = makeDateTime(GetParam().text);
  const Value& v = valueOf(op);
  EXPECT_EQ(v.type, zeek::TYPE_DOUBLE);
  EXPECT_EQ(v.val.double_val, GetParam().seconds) << GetParam().text;
}

// The offset is subtracted: midnight at -05:00 is 18000 and at +05:30 it is -19800. A text without
// a zone is read as UTC, and a trailing x is ignored. Seconds 60 and 61 run on into the next
// minute, so 23:59:61 is 86340 + 61 = 86401.
INSTANTIATE_TEST_SUITE_P(Literals, DateTimes, testing::Values(
  DateTime{"1970-01-01T00:00:00Z", 0.0},
  DateTime{"1970-01-01T01:00:00+01:00", 0.0},
  DateTime{"1970-01-01T00:00:00-05:00", 18000.0},
  DateTime{"1970-01-01T00:00:00+05:30", -19800.0},
  DateTime{"1970-01-01T00:00:00", 0.0},
  DateTime{"1970-01-02T00:00:00x", 86400.0},
  DateTime{"1970-01-01T00:00:60Z", 60.0},
  DateTime{"1970-01-01T23:59:61Z", 86401.0},
  DateTime{"2023-02-29T00:00:00Z", 1677628800.0},  // read as 2023-03-01
  DateTime{"2023-03-01T00:00:00Z", 1677628800.0},
  DateTime{"2024-02-29T12:00:00Z", 1709208000.0},
  DateTime{"2023-04-31T00:00:00Z", 1682899200.0},  // read as 2023-05-01
  DateTime{"2024-01-15T10:30:00Z", 1705314600.0},
  DateTime{"2024-01-15T10:30:00+01:00", 1705311000.0},
  DateTime{"2024-01-15T10:30:00-24:59", 1705314600.0 + 24 * 3600 + 59 * 60},
  DateTime{"1969-12-31T23:59:59Z", -1.0},
  DateTime{"1900-03-01T00:00:00Z", -2203891200.0},
  DateTime{"2000-12-31T23:59:59Z", 978307199.0}),
  [](const auto& info) { return testnames::FromText(info.index, info.param.text); });

TEST(DateTime, LeavesTheEnvironmentAlone) {
  const char* saved = std::getenv("TZ");
  // Copied, because the pointer from getenv may no longer be valid once setenv has run. An
  // optional keeps an unset variable apart from an empty one.
  std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;

  // The process's own zone plays no part in the conversion, and the
  // conversion does not touch it.
  for (const char* zone : {"EST5EDT", "XYZ-9", "UTC"}) {
    setenv("TZ", zone, 1);
    // 12:00 UTC must give the same number under the three zones, both with the Z and without it.
    EXPECT_EQ(valueOf(makeDateTime("2024-07-01T12:00:00Z")).val.double_val, 1719835200.0) << zone;
    EXPECT_EQ(valueOf(makeDateTime("2024-07-01T12:00:00")).val.double_val, 1719835200.0) << zone;
    EXPECT_STREQ(std::getenv("TZ"), zone);
  }
  // The unset state is tested too: the conversion must not leave a TZ behind.
  unsetenv("TZ");
  EXPECT_EQ(valueOf(makeDateTime("1970-01-01T00:00:00-05:00")).val.double_val, 18000.0);
  EXPECT_EQ(std::getenv("TZ"), nullptr);

  // Puts back what the process started with, so that tests running later in it see the same zone.
  if (before)
    setenv("TZ", before->c_str(), 1);
  else
    unsetenv("TZ");
}

TEST(DateTime, TextTheTimeParserRefuses) {
  for (const char* text : {"2024-00-15T10:30:00Z", "2024-01-00T10:30:00Z", "2024-01-15T24:00:00Z",
                           "2024-01-15T10:60:00Z", "2024-01-15T10:30:62Z", "2024-01-15 10:30:00Z", ""}) {
    // The texts fail on month 0, day 0, hour 24, minute 60, second 62, a blank in place of the T,
    // and no text at all. The message quotes the whole text.
    EXPECT_EQ(failure([&] { makeDateTime(text); }), std::string("Could not parse datetime '") + text + "'");
  }
}

// The last character is the unit and the rest is a real number, so 3.w is 3 times 604800, or
// 1814400. Units are case sensitive. In abcs the s is accepted, and the failure then names abc,
// the part before it.
TEST(Interval, UnitsAndFailures) {
  struct {
    const char* text;
    double seconds;
  } cases[] = {{"90s", 90}, {"1.5h", 5400}, {"2w", 1209600}, {"3d", 259200}, {"2m", 120}, {"-1.5h", -5400},
               {"3.w", 1814400}};
  for (const auto& c : cases) EXPECT_EQ(valueOf(makeInterval(c.text)).val.double_val, c.seconds) << c.text;
  EXPECT_EQ(failure([] { makeInterval("5S"); }), "Invalid unit 'S', cannot convert Interval to Real.");
  EXPECT_EQ(failure([] { makeInterval("5x"); }), "Invalid unit 'x', cannot convert Interval to Real.");
  EXPECT_EQ(failure([] { makeInterval("abcs"); }), "Error converting 'abc' to REAL");
}

// An INTEGER has the 32-bit signed range, so 2147483647 converts and one more fails. A leading
// blank and trailing letters are accepted, but at least one digit is required.
TEST(Numbers, ConversionAndRange) {
  EXPECT_EQ(IntegerOperand(" 12").value->val.int_val, 12);
  EXPECT_EQ(IntegerOperand("12abc").value->val.int_val, 12);
  EXPECT_EQ(IntegerOperand("-2147483648").value->val.int_val, -2147483648LL);
  EXPECT_EQ(IntegerOperand("2147483647").value->type, zeek::TYPE_INT);
  EXPECT_EQ(failure([] { IntegerOperand("2147483648"); }), "Error converting '2147483648' to INTEGER");
  EXPECT_EQ(failure([] { IntegerOperand("abc"); }), "Error converting 'abc' to INTEGER");
  EXPECT_EQ(failure([] { IntegerOperand(""); }), "Error converting '' to INTEGER");
  // The second argument is a factor: 2.5 times 60 gives 150.
  EXPECT_EQ(RealOperand("2.5", 60).value->val.double_val, 150.0);
  EXPECT_EQ(failure([] { RealOperand("1e999", 1); }), "Error converting '1e999' to REAL");
  EXPECT_EQ(failure([] { RealOperand("x", 1); }), "Error converting 'x' to REAL");
}

TEST(Addresses, FamilyBytesAndFailures) {
  AddressOperand a("10.0.0.1", false);
  const Value& v4 = *a.value;
  EXPECT_EQ(v4.type, zeek::TYPE_ADDR);
  EXPECT_EQ(v4.val.addr_val.family, zeek::IPv4);
  const uint8_t expected[] = {10, 0, 0, 1};
  // The address bytes are stored in the order they are written, which is network order.
  EXPECT_EQ(std::memcmp(&v4.val.addr_val.in.in4, expected, 4), 0);
  EXPECT_EQ(AddressOperand("::1", true).value->val.addr_val.family, zeek::IPv6);
  EXPECT_EQ(failure([] { AddressOperand("10.0.0.256", false); }), "'10.0.0.256' is not a valid IPv4 address");
  EXPECT_EQ(failure([] { AddressOperand("1:::2", true); }), "'1:::2' is not a valid IPv6 address");

  SubnetOperand n("10.1.2.3", "8", false);
  const Value& net = *n.value;
  EXPECT_EQ(net.val.subnet_val.length, 8);
  const uint8_t asWritten[] = {10, 1, 2, 3};
  EXPECT_EQ(std::memcmp(&net.val.subnet_val.prefix.in.in4, asWritten, 4), 0);
  // Equality compares the first 8 bits alone, so the two are equal in spite of different stored
  // bytes. The comparison returns a reference to a shared result object, which is why the test
  // compares addresses.
  EXPECT_EQ(&(SubnetOperand("10.1.2.3", "8", false).value == SubnetOperand("10.0.0.0", "8", false).value), &TRUE);
  EXPECT_EQ(SubnetOperand("::", "128", true).value->val.subnet_val.length, 128);
  EXPECT_EQ(failure([] { SubnetOperand("10.0.0.0", "33", false); }),
            "Error converting '33' to prefix bit length [not in range [0:32]]");
  EXPECT_EQ(failure([] { SubnetOperand("::", "129", true); }),
            "Error converting '129' to prefix bit length [not in range [0:128]]");
  EXPECT_EQ(failure([] { SubnetOperand("10.0.0.0", "-1", false); }),
            "Error converting '-1' to prefix bit length [not in range [0:32]]");
  // The stoi reason covers both a text that is no number and one too large for an int, while a
  // number that converts but does not fit the family gets the range reason.
  EXPECT_EQ(failure([] { SubnetOperand("10.0.0.0", "x", false); }),
            "Error converting 'x' to prefix bit length [stoi]");
  EXPECT_EQ(failure([] { SubnetOperand("10.0.0.0", "99999999999", false); }),
            "Error converting '99999999999' to prefix bit length [stoi]");
  // With both parts bad, the length is reported, so it is converted before the address is looked
  // at.
  EXPECT_EQ(failure([] { SubnetOperand("bad", "x", false); }), "Error converting 'x' to prefix bit length [stoi]");
  EXPECT_EQ(failure([] { SubnetOperand("bad", "8", false); }), "'bad' is not a valid IPv4 address");
}

TEST(Strings, BytesWithoutTerminator) {
  StringOperand op(std::string("ab\0c", 4));
  const Value& s = *op.value;
  EXPECT_EQ(s.type, zeek::TYPE_STRING);
  // The length counts the NUL in the middle and no terminator, so users of the value must go by
  // length and not search for a NUL.
  EXPECT_EQ(s.val.string_val.length, 4);
  EXPECT_EQ(std::string(s.val.string_val.data, 4), std::string("ab\0c", 4));
  EXPECT_EQ(s.subtype, zeek::TYPE_VOID);
  EXPECT_TRUE(s.present);
}

TEST(Regex, CaseAndRejectedPatterns) {
  Value text(zeek::TYPE_STRING);
  char bytes[] = "xABCx";
  text.val.string_val.data = bytes;
  // Five bytes, without the terminator of the array.
  text.val.string_val.length = 5;
  // The second argument set to false ignores case. The pattern matches in the middle of the text,
  // so the search is not anchored.
  EXPECT_EQ(&RegexOperand("abc", false).value.Matches(&text), &TRUE);
  EXPECT_EQ(&RegexOperand("abc", true).value.Matches(&text), &FALSE);
  // A pattern that the engine rejects still makes an operand, with the usual pattern type, and it
  // matches nothing. No exception is thrown.
  EXPECT_EQ(&RegexOperand("(", true).value.Matches(&text), &FALSE);
  EXPECT_EQ(&RegexOperand("(", false).value.Matches(&text), &FALSE);
  EXPECT_EQ(RegexOperand("(", false).value->type, zeek::TYPE_PATTERN);
  EXPECT_TRUE(RegexOperand("a", true).value.isRegex());
}

TEST(FieldClass, NotSupported) {
  EXPECT_EQ(failure([] { makeFieldClass("net"); }), "syntax not supported ':net'");
}

}  // namespace
