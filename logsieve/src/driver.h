// One compilation of a filter text into an expression tree.
#pragma once

#include <climits>
#include <cstddef>
#include <string>

#include "ast.h"

namespace BroLogFilter {

// Trees deeper than this are refused: evaluating, printing and releasing a
// tree recurse once per level, on the caller's thread stack.
constexpr unsigned kMaxFilterDepth = 1000;

// The instructions that all regular expressions of one filter may compile to
// together. A compiled program holds some 22 bytes per instruction, and the
// engine's budget of 8 MiB per pattern admits some 460,000 instructions in
// one pattern, so without a bound a filter of many large patterns would take
// gigabytes.
constexpr unsigned long kMaxFilterRegexInstructions = 3000000;

// The longest filter text: the scanner copies the text into one buffer whose
// size, with the two bytes that end it, is counted in an int.
constexpr size_t kMaxFilterText = INT_MAX - 2;

class Driver {
 public:
  virtual ~Driver() = default;

  // Raises std::runtime_error: "Error parsing '<text>' [<message>]" for
  // grammar and scanner errors; a literal's or an allocation's own error
  // otherwise.
  void Parse(const char* text);
  void Error(const std::string& m) { message = m; }

  AST::pNode root;
  int trace = 0;
  std::string message;

  // The scanner of the running Parse (each parse has its own, so
  // compilations may run on several threads at once).
  void* scanner = nullptr;

  // The instructions that the filter's regular expressions may compile to
  // together, and those compiled so far.
  unsigned long regexBudget = kMaxFilterRegexInstructions;
  unsigned long regexInstructions = 0;

  // The levels that the constructs still open around the parser's position
  // add to the tree.
  unsigned openLevels = 0;
};

namespace detail {

struct ScanState;

// The scanner's resources for one text: its state and its scan buffer.
class Scan {
 public:
  explicit Scan(const char* text);
  ~Scan();
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;
  void* handle() const { return scanner_; }

 private:
  void release();

  void* scanner_ = nullptr;
  void* buffer_ = nullptr;
  struct ScanState* state_ = nullptr;
};

// Testing aid: make the scanner's allocation number `n` of every following
// scan (counted from 0 per scan) fail; a negative `n` turns this off.
void failScannerAllocation(int n);

}  // namespace detail
}  // namespace BroLogFilter
