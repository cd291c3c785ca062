// A compiled regular expression of a filter.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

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

 private:
  // RE2 makes the threads matching one compiled expression meet on a lock
  // inside it, so that many writer threads would queue there. Each thread
  // matches on one of a few identical copies instead.
  std::vector<std::unique_ptr<re2::RE2>> copies_;
};

}  // namespace BroLogFilter::AST
