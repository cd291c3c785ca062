// A compiled regular expression of a filter.
#pragma once

#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace BroLogFilter::AST {

class CompiledRegex {
 public:
  CompiledRegex(std::string_view pattern, bool caseSensitive);
  ~CompiledRegex();

  // False when the engine rejected the pattern; such a pattern matches nothing.
  bool ok() const;
  // Whether some part of `text` matches.
  bool PartialMatch(std::string_view text) const;
  // The instructions of the compiled program (0 for a rejected pattern): what
  // the pattern's compiled form costs, and what a filter's budget counts.
  unsigned programSize() const;

 private:
  // One compiled form for every thread that matches it: the engine is safe
  // to match from several threads at once. They meet on a lock inside it,
  // which slows many threads on one pattern, but a copy per thread would
  // multiply what every pattern costs.
  std::unique_ptr<const re2::RE2> re_;
};

}  // namespace BroLogFilter::AST
