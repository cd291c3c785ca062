// Comparison kinds, equality, ordering, membership and truthiness of values.
#include <gtest/gtest.h>
#include <testnames/testnames.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "test_values.h"
#include "value.h"

namespace {

using BroLogFilter::AST::compatType;
using BroLogFilter::AST::pValue;
using logsieve_test::Values;
using zeek::threading::Value;

// Tells the three answers apart by address, since the comparisons return references to shared
// constants. Comparing by value would use the very operators under test, and converting to bool
// would merge E with F because ERROR is falsy. A question mark means the result was some other
// object.
char answerLetter(const pValue& r) {
  if (&r == &BroLogFilter::AST::TRUE) return 'T';
  if (&r == &BroLogFilter::AST::FALSE) return 'F';
  if (&r == &BroLogFilter::AST::ERROR) return 'E';
  return '?';
}

// Gives the letters used in the grid below. The dot stands for TYPE_ERROR, meaning the two kinds
// cannot be compared. Kinds that are not expected as a result, such as time, port or enum, give a
// question mark, so returning one of them shows up as a mismatch.
char kindLetter(zeek::TypeTag t) {
  switch (t) {
    case zeek::TYPE_BOOL: return 'B';
    case zeek::TYPE_INT: return 'I';
    case zeek::TYPE_COUNT: return 'C';
    case zeek::TYPE_DOUBLE: return 'D';
    case zeek::TYPE_STRING: return 'S';
    case zeek::TYPE_ADDR: return 'A';
    case zeek::TYPE_SUBNET: return 'U';
    case zeek::TYPE_TABLE: return 'L';
    case zeek::TYPE_VECTOR: return 'R';
    case zeek::TYPE_ERROR: return '.';
    default: return '?';
  }
}

// Every pair of value kinds, by the kind they are compared under.
TEST(Comparison, KindOfEveryPair) {
  Values v;
  // Columns and rows: void bool int count double time interval string
  // pattern enum port addr subnet any table func file vector error, and an
  // unknown tag.
  std::vector<Value*> kinds = {
      v.make(zeek::TYPE_VOID), v.boolean(true), v.integer(1), v.count(1), v.real(1), v.real(1, zeek::TYPE_TIME),
      v.real(1, zeek::TYPE_INTERVAL), v.text("a"), v.text("a", zeek::TYPE_PATTERN), v.text("a", zeek::TYPE_ENUM),
      v.port(1), v.addr("1.2.3.4"), v.subnet("1.2.3.0", 24), v.make(zeek::TYPE_ANY), v.set({}),
      v.text("f", zeek::TYPE_FUNC), v.text("g", zeek::TYPE_FILE), v.vector({}), v.make(zeek::TYPE_ERROR),
      v.make(static_cast<zeek::TypeTag>(42))};
  const char* expected[] = {
      // V B I C D T N S P E O A U Y L F G R X ?
      ". B . . . . . . . . . . . . . . . . . .",  // void
      "B B B B B B B B B B B B B B B B B B B B",  // bool
      ". B I I D D D . . . I . . . . . . . . .",  // int
      ". B I C D D D . . . C . . . . . . . . .",  // count
      ". B D D D D D . . . D . . . . . . . . .",  // double
      ". B D D D D D . . . D . . . . . . . . .",  // time
      ". B D D D D D . . . D . . . . . . . . .",  // interval
      ". B . . . . . S . S . . . . . S S . . .",  // string
      ". B . . . . . . . . . . . . . . . . . .",  // pattern
      ". B . . . . . S . S . . . . . S S . . .",  // enum
      ". B I C D D D . . . C . . . . . . . . .",  // port
      ". B . . . . . . . . . A . . . . . . . .",  // addr
      ". B . . . . . . . . . . U . . . . . . .",  // subnet
      ". B . . . . . . . . . . . . . . . . . .",  // any
      ". B . . . . . . . . . . . . L . . . . .",  // table
      ". B . . . . . S . S . . . . . S S . . .",  // func
      ". B . . . . . S . S . . . . . S S . . .",  // file
      ". B . . . . . . . . . . . . . . . R . .",  // vector
      ". B . . . . . . . . . . . . . . . . . .",  // error
      ". B . . . . . . . . . . . . . . . . . .",  // unknown
  };
  // Builds a line in the same form as the literals, with single spaces between letters, so that a
  // mismatch prints the whole row next to the expected one.
  for (size_t r = 0; r < kinds.size(); ++r) {
    std::string row;
    for (size_t c = 0; c < kinds.size(); ++c) {
      if (c) row += ' ';
      row += kindLetter(compatType(kinds[r], kinds[c]));
    }
    EXPECT_EQ(row, expected[r]) << "row " << r;
  }
  // A null operand gives TYPE_ERROR on either side. The other operand is the bool, the one kind
  // that compares with everything in the grid, so the error can come from nothing but the null.
  EXPECT_EQ(compatType(nullptr, kinds[1]), zeek::TYPE_ERROR);
  EXPECT_EQ(compatType(kinds[1], nullptr), zeek::TYPE_ERROR);
}

// One row of the table. The text in what serves both as the failure message and as the source of
// the test's name. The run member builds the operands and returns the letter from answerLetter, to
// be checked against expected.
struct Comparison {
  const char* what;
  std::function<char(Values&)> run;
  char expected;
};

using Op = const pValue& (pValue::*)(const pValue&) const;

// Puts off building the operands until the test runs, so they come from that test's own Values.
// The lambda captures by copy because l, op and r are gone once cmp has returned. The left operand
// is the object the member function is called on, so for the search operations it is the thing
// looked for: cmp(a, IN, b) asks whether a is in b.
std::function<char(Values&)> cmp(std::function<Value*(Values&)> l, Op op, std::function<Value*(Values&)> r) {
  return [=](Values& v) {
    pValue a(l(v)), b(r(v));
    return answerLetter((a.*op)(b));
  };
}

// What a caller may leave in the bytes of a value that its kind does not use.
Value* withUnusedBytesSet(Value* number) {
  // The payload is a union, so this leaves the number itself alone and fills the bytes where a set
  // keeps its array pointer. An integer 5 wrongly read as a set would then be five elements at
  // address 16, and following that pointer would most likely crash instead of passing unnoticed.
  number->val.set_val.vals = reinterpret_cast<Value**>(uintptr_t{16});
  return number;
}

// Turns an expression over v into a function that cmp can call later. The spelled-out return type
// gives the same signature to builders that return different pointer expressions. Commas inside
// braces have to sit within parentheses as well, as in v.set({a, b}), or the preprocessor would
// split the argument.
#define V(expr) [](Values& v) -> Value* { return expr; }
// The operators and the three named searches share one signature, so cmp can run them alike. The
// table fixes some answers that are easy to get wrong: ordering operators give F for texts, bools,
// addresses and sets, even for abc <= abc; an empty text is a substring of abc but not of another
// empty text; and an IPv4 address tested against an IPv6 subnet is E, not F.
const Op EQ = &pValue::operator==, NE = &pValue::operator!=, LT = &pValue::operator<, LE = &pValue::operator<=,
         GT = &pValue::operator>, GE = &pValue::operator>=, IN = &pValue::SearchIn, SUB = &pValue::SubStringOf,
         NET = &pValue::InSubnet;
// NaN differs from itself, so it shows whether comparing a value with itself is cut short by
// identity. The rows that compare one doubled vector over NaN with itself expect F for == and T
// for !=.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Elements are taken in order, and the first one that settles the answer ends the work. {1, bad}
// != {2, bad} is T because 1 and 2 already differ, and {1} in {{1}, bad} is T because the match
// comes first, whereas {bad} == {bad} meets the refused vector and is E. Sets and vectors also
// part ways on kinds: a text searched in a set of ints is F, in a vector of ints E.
class Comparisons : public testing::TestWithParam<Comparison> {};

TEST_P(Comparisons, Answer) {
  // A fresh Values for each row keeps the rows independent, so a row may alter the values it
  // builds.
  Values v;
  EXPECT_EQ(GetParam().run(v), GetParam().expected) << GetParam().what;
}

// Int with count compares as signed, so 18446744073709551615 reads as -1 and is below 0, while two
// counts stay unsigned. A bool compares truth values: true equals 5 and the text x, but not a
// pattern, which is falsy. For IPv4, a prefix length of 112 counts as 112 - 96 = 16 and 96 as 0,
// whereas 40, 50, 60 and 255 are not reduced or clamped to 32. Sets compare by position, so {1,2}
// differs from {2,1}, and a null element does not equal another null.
INSTANTIATE_TEST_SUITE_P(Values, Comparisons, testing::Values(
  Comparison{"count 2^32 == int 0", cmp(V(v.count(4294967296)), EQ, V(v.integer(0))), 'F'},
  Comparison{"count 2^32 > int 1", cmp(V(v.count(4294967296)), GT, V(v.integer(1))), 'T'},
  Comparison{"int -1 < count 1", cmp(V(v.integer(-1)), LT, V(v.count(1))), 'T'},
  Comparison{"count max < int 0 (read as -1)", cmp(V(v.count(UINT64_MAX)), LT, V(v.integer(0))), 'T'},
  Comparison{"count max > count 0", cmp(V(v.count(UINT64_MAX)), GT, V(v.count(0))), 'T'},
  Comparison{"port 80 == count 80", cmp(V(v.port(80)), EQ, V(v.count(80))), 'T'},
  Comparison{"port 80 == int 80", cmp(V(v.port(80)), EQ, V(v.integer(80))), 'T'},
  Comparison{"port 80 != int 81", cmp(V(v.port(80)), NE, V(v.integer(81))), 'T'},
  Comparison{"int 2 > double 1.5", cmp(V(v.integer(2)), GT, V(v.real(1.5))), 'T'},
  Comparison{"int 2 <= double 1.5", cmp(V(v.integer(2)), LE, V(v.real(1.5))), 'F'},
  Comparison{"time 100 == double 100", cmp(V(v.real(100, zeek::TYPE_TIME)), EQ, V(v.real(100))), 'T'},
  Comparison{"interval 60 >= count 60", cmp(V(v.real(60, zeek::TYPE_INTERVAL)), GE, V(v.count(60))), 'T'},
  Comparison{"NaN == NaN", cmp(V(v.real(NaN)), EQ, V(v.real(NaN))), 'F'},
  Comparison{"NaN != NaN", cmp(V(v.real(NaN)), NE, V(v.real(NaN))), 'T'},
  Comparison{"NaN < 1", cmp(V(v.real(NaN)), LT, V(v.integer(1))), 'F'},
  Comparison{"NaN >= 1", cmp(V(v.real(NaN)), GE, V(v.integer(1))), 'F'},
  Comparison{"bool true == int 5", cmp(V(v.boolean(true)), EQ, V(v.integer(5))), 'T'},
  Comparison{"bool true == string x", cmp(V(v.boolean(true)), EQ, V(v.text("x"))), 'T'},
  Comparison{"bool false == empty string", cmp(V(v.boolean(false)), EQ, V(v.text(""))), 'T'},
  Comparison{"bool true == pattern", cmp(V(v.boolean(true)), EQ, V(v.text("x", zeek::TYPE_PATTERN))), 'F'},
  Comparison{"bool true < false", cmp(V(v.boolean(true)), LT, V(v.boolean(false))), 'F'},
  Comparison{"bool true >= true", cmp(V(v.boolean(true)), GE, V(v.boolean(true))), 'F'},
  Comparison{"abc == abd", cmp(V(v.text("abc")), EQ, V(v.text("abd"))), 'F'},
  Comparison{"abc < abd", cmp(V(v.text("abc")), LT, V(v.text("abd"))), 'F'},
  Comparison{"abc > abd", cmp(V(v.text("abc")), GT, V(v.text("abd"))), 'F'},
  Comparison{"abc <= abc", cmp(V(v.text("abc")), LE, V(v.text("abc"))), 'F'},
  Comparison{"string == enum", cmp(V(v.text("tcp")), EQ, V(v.text("tcp", zeek::TYPE_ENUM))), 'T'},
  Comparison{"pattern == string", cmp(V(v.text("a", zeek::TYPE_PATTERN)), EQ, V(v.text("a"))), 'E'},
  Comparison{"count == string", cmp(V(v.count(1)), EQ, V(v.text("1"))), 'E'},
  Comparison{"count < string", cmp(V(v.count(1)), LT, V(v.text("1"))), 'E'},
  // Zeek strings may hold NUL bytes: they take part in the comparison.
  Comparison{"a\\0b == a\\0c", cmp(V(v.text(std::string("a\0b", 3))), EQ, V(v.text(std::string("a\0c", 3)))), 'F'},
  Comparison{"a\\0b == a\\0b", cmp(V(v.text(std::string("a\0b", 3))), EQ, V(v.text(std::string("a\0b", 3)))), 'T'},
  Comparison{"a\\0\\0x != a\\0\\0y",
             cmp(V(v.text(std::string("a\0\0x", 4))), NE, V(v.text(std::string("a\0\0y", 4)))), 'T'},
  Comparison{"a == a\\0", cmp(V(v.text("a")), EQ, V(v.text(std::string("a\0", 2)))), 'F'},
  Comparison{"ipv4 == ipv6", cmp(V(v.addr("10.0.0.1")), EQ, V(v.addr("::1"))), 'F'},
  Comparison{"addr == same addr", cmp(V(v.addr("fe80::1")), EQ, V(v.addr("fe80::1"))), 'T'},
  Comparison{"addr < addr", cmp(V(v.addr("10.0.0.1")), LT, V(v.addr("10.0.0.2"))), 'F'},
  Comparison{"addr == subnet", cmp(V(v.addr("10.0.0.1")), EQ, V(v.subnet("10.0.0.1", 32))), 'E'},
  Comparison{"10.1.0.0/16 == 10.1.2.3/16", cmp(V(v.subnet("10.1.0.0", 16)), EQ, V(v.subnet("10.1.2.3", 16))), 'T'},
  Comparison{"10.1.0.0/16 == mapped /112", cmp(V(v.subnet("10.1.0.0", 16)), EQ, V(v.subnet("10.1.9.9", 112))), 'T'},
  Comparison{"1.2.3.4 mapped /96 == 0.0.0.0/0", cmp(V(v.subnet("1.2.3.4", 96)), EQ, V(v.subnet("0.0.0.0", 0))), 'T'},
  Comparison{"10.1.0.0/16 == 10.1.0.0/17", cmp(V(v.subnet("10.1.0.0", 16)), EQ, V(v.subnet("10.1.0.0", 17))), 'F'},
  Comparison{"10.1.0.0/16 == 10.2.0.0/16", cmp(V(v.subnet("10.1.0.0", 16)), EQ, V(v.subnet("10.2.0.0", 16))), 'F'},
  Comparison{"v4 subnet == v6 subnet", cmp(V(v.subnet("0.0.0.0", 0)), EQ, V(v.subnet("::", 0))), 'F'},
  Comparison{"fe80::/10 == fe80::1/10", cmp(V(v.subnet("fe80::", 10)), EQ, V(v.subnet("febf::1", 10))), 'T'},
  // Prefix lengths beyond the address width (corrupt records): two that
  // differ are unequal; two that agree mask the whole address.
  Comparison{"v6 /200 == v6 /128", cmp(V(v.subnet("fe80::1", 200)), EQ, V(v.subnet("fe80::1", 128))), 'F'},
  Comparison{"v6 /200 == v6 /130", cmp(V(v.subnet("fe80::1", 200)), EQ, V(v.subnet("fe80::1", 130))), 'F'},
  Comparison{"v6 /200 != v6 /130", cmp(V(v.subnet("fe80::1", 200)), NE, V(v.subnet("fe80::1", 130))), 'T'},
  Comparison{"v6 /200 == same v6 /200", cmp(V(v.subnet("fe80::1", 200)), EQ, V(v.subnet("fe80::1", 200))), 'T'},
  Comparison{"v6 /255 == other v6 /255", cmp(V(v.subnet("fe80::1", 255)), EQ, V(v.subnet("fe80::2", 255))), 'F'},
  Comparison{"v4 /40 == v4 /50", cmp(V(v.subnet("10.0.0.1", 40)), EQ, V(v.subnet("10.0.0.1", 50))), 'F'},
  Comparison{"v4 /255 == v4 /32", cmp(V(v.subnet("10.0.0.1", 255)), EQ, V(v.subnet("10.0.0.1", 32))), 'F'},
  Comparison{"v4 /60 == v4 /32", cmp(V(v.subnet("10.0.0.1", 60)), EQ, V(v.subnet("10.0.0.1", 32))), 'F'},
  Comparison{"v4 /60 == same v4 /60", cmp(V(v.subnet("10.0.0.1", 60)), EQ, V(v.subnet("10.0.0.1", 60))), 'T'},
  Comparison{"v4 /60 == other v4 /60", cmp(V(v.subnet("10.0.0.1", 60)), EQ, V(v.subnet("10.0.0.2", 60))), 'F'},
  Comparison{"10.1.2.3 in 10.1.0.0/16", cmp(V(v.addr("10.1.2.3")), NET, V(v.subnet("10.1.0.0", 16))), 'T'},
  Comparison{"10.1.2.3 in 10.1.0.0 mapped /112", cmp(V(v.addr("10.1.2.3")), NET, V(v.subnet("10.1.0.0", 112))), 'T'},
  Comparison{"10.2.2.3 in 10.1.0.0/16", cmp(V(v.addr("10.2.2.3")), NET, V(v.subnet("10.1.0.0", 16))), 'F'},
  Comparison{"10.1.2.3 in 0.0.0.0/0", cmp(V(v.addr("10.1.2.3")), NET, V(v.subnet("0.0.0.0", 0))), 'T'},
  Comparison{"10.1.2.3 in ::/0", cmp(V(v.addr("10.1.2.3")), NET, V(v.subnet("::", 0))), 'E'},
  Comparison{"fe80::5 in fe80::/64", cmp(V(v.addr("fe80::5")), NET, V(v.subnet("fe80::", 64))), 'T'},
  Comparison{"fe80::5 in fe80::4 /255", cmp(V(v.addr("fe80::5")), NET, V(v.subnet("fe80::4", 255))), 'F'},
  Comparison{"fe80::5 in fe80::5 /255", cmp(V(v.addr("fe80::5")), NET, V(v.subnet("fe80::5", 255))), 'T'},
  Comparison{"10.1.2.3 in 10.1.2.4 /200", cmp(V(v.addr("10.1.2.3")), NET, V(v.subnet("10.1.2.4", 200))), 'F'},
  Comparison{"b substring of abc", cmp(V(v.text("b")), SUB, V(v.text("abc"))), 'T'},
  Comparison{"empty substring of abc", cmp(V(v.text("")), SUB, V(v.text("abc"))), 'T'},
  Comparison{"empty substring of empty", cmp(V(v.text("")), SUB, V(v.text(""))), 'F'},
  Comparison{"abcd substring of abc", cmp(V(v.text("abcd")), SUB, V(v.text("abc"))), 'F'},
  Comparison{"\\0b substring of a\\0b", cmp(V(v.text(std::string("\0b", 2))), SUB, V(v.text(std::string("a\0b", 3)))), 'T'},
  Comparison{"addr in set of subnets",
             cmp(V(v.addr("10.1.2.3")), IN, V(v.set({v.subnet("192.168.0.0", 16), v.subnet("10.0.0.0", 8)}))), 'T'},
  Comparison{"addr in set with a null element",
             cmp(V(v.addr("10.1.2.3")), IN, V(v.set({nullptr, v.addr("10.1.2.3")}))), 'T'},
  Comparison{"addr in set of other subnets",
             cmp(V(v.addr("10.1.2.3")), IN, V(v.set({v.subnet("192.168.0.0", 16), nullptr}))), 'F'},
  Comparison{"3 in vector [1, 2, 3]", cmp(V(v.integer(3)), IN, V(v.vector({v.count(1), v.count(2), v.count(3)}))), 'T'},
  Comparison{"4 in vector [1, 2, 3]", cmp(V(v.integer(4)), IN, V(v.vector({v.count(1), v.count(2), v.count(3)}))), 'F'},
  Comparison{"string in vector of ints", cmp(V(v.text("a")), IN, V(v.vector({v.integer(1), v.integer(2)}))), 'E'},
  Comparison{"string in set of ints", cmp(V(v.text("a")), IN, V(v.set({v.integer(1), v.integer(2)}))), 'F'},
  Comparison{"1 in empty set", cmp(V(v.integer(1)), IN, V(v.set({}))), 'F'},
  Comparison{"1 in empty vector", cmp(V(v.integer(1)), IN, V(v.vector({}))), 'F'},
  Comparison{"addr in vector of subnets", cmp(V(v.addr("10.1.2.3")), IN, V(v.vector({v.subnet("10.0.0.0", 8)}))), 'E'},
  Comparison{"1 in count", cmp(V(v.integer(1)), IN, V(v.count(1))), 'E'},
  Comparison{"set {1,2} == {1,2}", cmp(V(v.set({v.integer(1), v.integer(2)})), EQ, V(v.set({v.count(1), v.count(2)}))), 'T'},
  Comparison{"set {1,2} == {2,1}", cmp(V(v.set({v.integer(1), v.integer(2)})), EQ, V(v.set({v.integer(2), v.integer(1)}))), 'F'},
  Comparison{"set {1,a} == {1,a}", cmp(V(v.set({v.integer(1), v.text("a")})), EQ, V(v.set({v.integer(1), v.text("a")}))), 'T'},
  Comparison{"set {1} == {a}", cmp(V(v.set({v.integer(1)})), EQ, V(v.set({v.text("a")}))), 'F'},
  Comparison{"set {null} == {null}", cmp(V(v.set({nullptr})), EQ, V(v.set({nullptr}))), 'F'},
  Comparison{"empty sets", cmp(V(v.set({})), EQ, V(v.set({}))), 'T'},
  Comparison{"set < set", cmp(V(v.set({})), LT, V(v.set({}))), 'F'},
  Comparison{"vector [1,2] == [1,2]", cmp(V(v.vector({v.integer(1), v.integer(2)})), EQ, V(v.vector({v.integer(1), v.integer(2)}))), 'T'},
  Comparison{"vector [1] == [1,2]", cmp(V(v.vector({v.integer(1)})), EQ, V(v.vector({v.integer(1), v.integer(2)}))), 'F'},
  Comparison{"empty vectors", cmp(V(v.vector({})), EQ, V(v.vector({}))), 'T'},
  Comparison{"set == vector", cmp(V(v.set({})), EQ, V(v.vector({}))), 'E'},
  // A set or vector whose count is negative, or that counts elements but has
  // no array, is refused: neither equal nor unequal, nor searched.
  Comparison{"vector of count -3 == [1]", cmp(V(v.withoutElements(-3)), EQ, V(v.vector({v.integer(1)}))), 'E'},
  Comparison{"vector of count -3 != [1]", cmp(V(v.withoutElements(-3)), NE, V(v.vector({v.integer(1)}))), 'E'},
  Comparison{"vector of count -3 == itself",
             [](Values& v) { pValue a(v.withoutElements(-3)); return answerLetter(a == a); }, 'E'},
  Comparison{"[1] == vector of count -3", cmp(V(v.vector({v.integer(1)})), EQ, V(v.withoutElements(-3))), 'E'},
  Comparison{"vector of count 2 without array == [1, 2]",
             cmp(V(v.withoutElements(2)), EQ, V(v.vector({v.integer(1), v.integer(2)}))), 'E'},
  Comparison{"vector of count -3 == true", cmp(V(v.withoutElements(-3)), EQ, V(v.boolean(true))), 'E'},
  Comparison{"vector of count -3 < [1]", cmp(V(v.withoutElements(-3)), LT, V(v.vector({v.integer(1)}))), 'E'},
  Comparison{"1 in vector of count -3", cmp(V(v.integer(1)), IN, V(v.withoutElements(-3))), 'E'},
  Comparison{"1 in vector of count 2 without array", cmp(V(v.integer(1)), IN, V(v.withoutElements(2))), 'E'},
  Comparison{"1 in set of count -1", cmp(V(v.integer(1)), IN, V(v.withoutElements(-1, zeek::TYPE_TABLE))), 'E'},
  Comparison{"1 in set of count 2 without array",
             cmp(V(v.integer(1)), IN, V(v.withoutElements(2, zeek::TYPE_TABLE))), 'E'},
  Comparison{"set of count -1 == {}", cmp(V(v.withoutElements(-1, zeek::TYPE_TABLE)), EQ, V(v.set({}))), 'E'},
  Comparison{"vector of count -3 in {1}", cmp(V(v.withoutElements(-3)), IN, V(v.set({v.integer(1)}))), 'E'},
  Comparison{"{bad vector} == {bad vector}",
             cmp(V(v.set({v.withoutElements(-3)})), EQ, V(v.set({v.withoutElements(-3)}))), 'E'},
  Comparison{"{1, bad vector} != {2, bad vector}",
             cmp(V(v.set({v.integer(1), v.withoutElements(-3)})), NE, V(v.set({v.integer(2), v.withoutElements(-3)}))),
             'T'},
  Comparison{"[1] in {bad vector}", cmp(V(v.vector({v.integer(1)})), IN, V(v.set({v.withoutElements(-3)}))), 'E'},
  Comparison{"{1} in {{1}, bad vector}",
             cmp(V(v.set({v.integer(1)})), IN, V(v.set({v.set({v.integer(1)}), v.withoutElements(-3)}))), 'T'},
  // A vector compares its elements under the kind of its first pair: an
  // element without that kind's layout is refused, not read as one (this
  // integer's unused bytes would read as an element array or a text).
  Comparison{"[{1}, 5] == [{1}, 5]",
             cmp(V(v.vector({v.set({v.integer(1)}), withUnusedBytesSet(v.integer(5))})), EQ,
                 V(v.vector({v.set({v.integer(1)}), withUnusedBytesSet(v.integer(5))}))), 'E'},
  Comparison{"[a, 5] == [a, 5]", cmp(V(v.vector({v.text("a"), withUnusedBytesSet(v.integer(5))})), EQ,
                                     V(v.vector({v.text("a"), withUnusedBytesSet(v.integer(5))}))), 'E'},
  Comparison{"a in vector [b, 5]",
             cmp(V(v.text("a")), IN, V(v.vector({v.text("b"), withUnusedBytesSet(v.integer(5))}))), 'E'},
  Comparison{"[a, pattern x] == [a, pattern x]",
             cmp(V(v.vector({v.text("a"), v.text("x", zeek::TYPE_PATTERN)})), EQ,
                 V(v.vector({v.text("a"), v.text("x", zeek::TYPE_PATTERN)}))), 'T'},
  Comparison{"[{1}, vector [1]] == [{1}, vector [1]]",
             cmp(V(v.vector({v.set({v.integer(1)}), v.vector({v.integer(1)})})), EQ,
                 V(v.vector({v.set({v.integer(1)}), v.vector({v.integer(1)})}))), 'T'},
  // Nesting: 1000 levels compare, one more is refused.
  Comparison{"sets nested 1000 deep == same",
             cmp(V(v.nested(1000, v.integer(1))), EQ, V(v.nested(1000, v.integer(1)))), 'T'},
  Comparison{"sets nested 1000 deep == other",
             cmp(V(v.nested(1000, v.integer(1))), EQ, V(v.nested(1000, v.integer(2)))), 'F'},
  Comparison{"sets nested 1001 deep == same",
             cmp(V(v.nested(1001, v.integer(1))), EQ, V(v.nested(1001, v.integer(1)))), 'E'},
  Comparison{"sets nested 1001 deep != same",
             cmp(V(v.nested(1001, v.integer(1))), NE, V(v.nested(1001, v.integer(1)))), 'E'},
  Comparison{"set nested 1000 deep in {set nested 1000 deep}",
             cmp(V(v.nested(1000, v.integer(1))), IN, V(v.set({v.nested(1000, v.integer(1))}))), 'T'},
  Comparison{"set nested 1001 deep in {set nested 1001 deep}",
             cmp(V(v.nested(1001, v.integer(1))), IN, V(v.set({v.nested(1001, v.integer(1))}))), 'E'},
  // Values whose parts are shared compare in time by their parts, not by
  // their 2^60 paths, with the answers of comparing every path.
  Comparison{"vectors doubled 60 deep == same shape",
             cmp(V(v.doubled(60, v.integer(1))), EQ, V(v.doubled(60, v.count(1)))), 'T'},
  Comparison{"vector doubled 60 deep == itself",
             [](Values& v) { pValue a(v.doubled(60, v.integer(1))); return answerLetter(a == a); }, 'T'},
  Comparison{"vectors doubled 60 deep == other leaf",
             cmp(V(v.doubled(60, v.integer(1))), EQ, V(v.doubled(60, v.integer(2)))), 'F'},
  Comparison{"vector doubled 60 deep over NaN == itself (no)",
             [](Values& v) { pValue a(v.doubled(60, v.real(NaN))); return answerLetter(a == a); }, 'F'},
  Comparison{"vector doubled 60 deep over NaN != itself (yes)",
             [](Values& v) { pValue a(v.doubled(60, v.real(NaN))); return answerLetter(a != a); }, 'T'},
  Comparison{"vectors doubled 60 deep, one leaf differs",
             cmp(V(v.vector({v.doubled(59, v.integer(1)), v.doubled(59, v.integer(1))})), EQ,
                 V(v.vector({v.doubled(59, v.integer(1)), v.doubled(59, v.integer(2))}))), 'F'},
  Comparison{"vector doubled 60 deep in {same shape}",
             cmp(V(v.doubled(60, v.integer(1))), IN, V(v.set({v.doubled(60, v.integer(1))}))), 'T'},
  Comparison{"[vector doubled 60 deep] in [other leaf x 1000]",
             cmp(V(v.vector({v.doubled(60, v.integer(1))})), IN,
                 V(v.repeated(1000, v.vector({v.doubled(60, v.integer(2))})))), 'F'},
  // The nesting limit holds for shared parts met at several depths: here the
  // same pair of 999 levels is met one and two levels down.
  Comparison{"vectors doubled 1000 deep == same shape",
             cmp(V(v.doubled(1000, v.integer(1))), EQ, V(v.doubled(1000, v.integer(1)))), 'T'},
  Comparison{"vectors doubled 1001 deep == same shape",
             cmp(V(v.doubled(1001, v.integer(1))), EQ, V(v.doubled(1001, v.integer(1)))), 'E'},
  Comparison{"d998, then d998 one level down == itself", [](Values& v) {
               // The same d is reached at two depths. Below the outer vector it ends at level 1 +
               // 998 = 999, and inside the inner vector at 2 + 998 = 1000, which is still within
               // the limit.
               Value* d = v.doubled(998, v.integer(1));
               pValue a(v.vector({d, v.vector({d})}));
               return answerLetter(a == a);
             }, 'T'},
  Comparison{"d999, then d999 one level down == itself", [](Values& v) {
               // The first d ends at level 1 + 999 = 1000 and compares equal. The second ends at 2
               // + 999 = 1001 and must be refused, so an answer remembered from the first meeting
               // may not be reused without regard to depth.
               Value* d = v.doubled(999, v.integer(1));
               pValue a(v.vector({d, v.vector({d})}));
               return answerLetter(a == a);
             }, 'E'},
  Comparison{"d999 one level down, then d999 == itself", [](Values& v) {
               // The same two depths in the opposite order: the copy that reaches level 1001 is
               // met first, so the refusal comes before there is any earlier answer for d.
               Value* d = v.doubled(999, v.integer(1));
               pValue a(v.vector({v.vector({d}), d}));
               return answerLetter(a == a);
             }, 'E'},
  Comparison{"d998 one level down, then d998 == itself", [](Values& v) {
               // The counterpart within the limit, with the deeper copy first: 1000 levels and
               // then 999. Having met d at the greater depth must not cause a refusal at the
               // lesser one.
               Value* d = v.doubled(998, v.integer(1));
               pValue a(v.vector({v.vector({d}), d}));
               return answerLetter(a == a);
             }, 'T'}),
  [](const auto& info) { return testnames::FromText(info.index, info.param.what); });
#undef V

// A caller's record may nest far deeper than any comparison may recurse.
TEST(Comparison, MillionDeepSetsAreRefusedWithoutRecursingThatDeep) {
  // Two separate objects, so the operands share no parts and the answer cannot come from comparing
  // a value with itself. At a million levels, recursion that followed the whole nesting would be
  // likely to exhaust the stack.
  logsieve_test::DeepSet a(1000000), b(1000000);
  pValue x(a.top()), y(b.top());
  EXPECT_EQ(answerLetter(x == y), 'E');
  // A refusal is not the same as being unequal: != must give E here as well, not the T that
  // negating a failed == would produce.
  EXPECT_EQ(answerLetter(x != y), 'E');
  // Here b is the set being searched and x the value looked for. Going one level into b still
  // leaves far more than 1000 levels to compare.
  EXPECT_EQ(answerLetter(x.SearchIn(pValue(b.top()))), 'E');
}

// Covers the conversion of a value to bool, which comparisons with a bool operand also reflect.
// Numbers are true when nonzero, texts and containers when they have a length, and addresses and
// subnets even when they are zero. Patterns and kinds without a usable value are false.
TEST(Truthiness, ByKind) {
  Values v;
  // 4294967296 is 2^32, whose low 32 bits are zero, so narrowing it to 32 bits would wrongly give
  // false. Negative zero equals zero and is false, while NaN is not equal to zero and is true. The
  // vector holding a single 0 is true because its element count matters, not what the element is.
  struct {
    Value* value;
    bool truthy;
  } cases[] = {
      {v.count(0), false},
      {v.count(4294967296), true},
      {v.integer(-1), true},
      {v.boolean(false), false},
      {v.port(0), false},
      {v.real(0.0), false},
      {v.real(-0.0, zeek::TYPE_TIME), false},
      {v.real(NaN, zeek::TYPE_INTERVAL), true},
      {v.text(""), false},
      {v.text("x", zeek::TYPE_FILE), true},
      {v.text("a", zeek::TYPE_PATTERN), false},
      {v.addr("0.0.0.0"), true},
      {v.subnet("0.0.0.0", 0), true},
      {v.set({}), false},
      {v.vector({v.integer(0)}), true},
      {v.make(zeek::TYPE_ERROR), false},
      {v.make(zeek::TYPE_VOID), false},
      {v.make(zeek::TYPE_ANY), false},
      {v.make(static_cast<zeek::TypeTag>(99)), false},
  };
  for (const auto& c : cases) {
    // The value is streamed into the message, so a failing row can be recognised by its printed
    // kind and content.
    EXPECT_EQ(static_cast<bool>(pValue(c.value)), c.truthy) << pValue(c.value);
  }
  // An empty string's byte pointer does not count, only its length.
  Value* empty = v.text("abc");
  // Shortens the text in place: the data pointer still leads to abc, but the length now says there
  // is nothing to read.
  empty->val.string_val.length = 0;
  EXPECT_FALSE(pValue(empty));
  // The cast gives the null a pointer type, so the value is built from a Value pointer. A null
  // value is false, like an empty one.
  EXPECT_FALSE(pValue(static_cast<const Value*>(nullptr)));
  // Because ERROR is false, a refused comparison looks like a plain no to code that tests it as a
  // bool. Telling the two apart takes the identity check in answerLetter.
  EXPECT_FALSE(BroLogFilter::AST::ERROR);
  EXPECT_TRUE(BroLogFilter::AST::TRUE);
}

// Fixes the exact printed text, including the forms used for nulls, errors and kinds the printer
// does not support. Changing the wording or spacing of the output means changing these rows.
TEST(Printing, PrintedForms) {
  Values v;
  // A new stream for each call keeps one value's text and formatting state out of the next.
  auto print = [](const pValue& p) {
    std::ostringstream os;
    os << p;
    return os.str();
  };
  // Starts from a valid address and overwrites just the family, so the kind stays TYPE_ADDR while
  // the family is neither IPv4 nor IPv6. Printing has to give a fixed text instead of picking a
  // union member.
  Value* badFamily = v.addr("1.2.3.4");
  badFamily->val.addr_val.family = static_cast<zeek::IPFamily>(7);
  // The value member is a pValue, so rows can give a Value pointer and have it converted. The
  // ERROR row holds a copy of the constant and still prints as TYPE_ERROR: printing goes by
  // content, unlike answerLetter, which goes by address. A count prints as unsigned even at its
  // maximum, and 1e6 comes out as 1e+06 because default stream formatting keeps six significant
  // digits.
  struct {
    pValue value;
    const char* printed;
  } cases[] = {
      {pValue(static_cast<const Value*>(nullptr)), "(nullptr)"},
      {v.integer(5), "{type: TYPE_INT, val: 5}"},
      {pValue(true), "{type: TYPE_BOOL, val: 1}"},
      {v.count(UINT64_MAX), "{type: TYPE_COUNT, val: 18446744073709551615}"},
      {v.port(443), "{type: TYPE_PORT, val: 443}"},
      {v.real(1.5), "{type: TYPE_DOUBLE, val: 1.5}"},
      {v.real(1e6, zeek::TYPE_TIME), "{type: TYPE_TIME, val: 1e+06}"},
      {v.text("tcp", zeek::TYPE_ENUM), "{type: TYPE_ENUM, val: tcp}"},
      {v.addr("fe80::1"), "{type: TYPE_ADDR, val: fe80::1}"},
      {badFamily, "{type: TYPE_ADDR, val: Invalid Address}"},
      {v.subnet("10.0.0.0", 8), "{type: TYPE_SUBNET, val: 10.0.0.0/8}"},
      {BroLogFilter::AST::ERROR, "{type: TYPE_ERROR, val: N/A}"},
      {v.make(zeek::TYPE_ANY), "{type: Unknown Type, val: Unsupported Type}"},
      {v.make(static_cast<zeek::TypeTag>(16)), "{type: Unknown Type, val: Unsupported Type}"},
  };
  for (const auto& c : cases) EXPECT_EQ(print(c.value), c.printed);
  // An enum counts as a string and a pattern does not, although both are built from text. This is
  // the same split as in the grid, where string with enum is S and string with pattern is a dot.
  EXPECT_TRUE(pValue(v.text("e", zeek::TYPE_ENUM)).isString());
  EXPECT_FALSE(pValue(v.text("p", zeek::TYPE_PATTERN)).isString());
}

}  // namespace
