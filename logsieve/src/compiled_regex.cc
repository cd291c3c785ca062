#include "compiled_regex.h"

#include <re2/re2.h>

#include <atomic>

namespace BroLogFilter::AST {

namespace {

constexpr unsigned kCopies = 8;  // a power of two: threads pick a copy by mask

std::atomic<unsigned> nextThread{0};

unsigned threadNumber() {
  thread_local const unsigned number = nextThread.fetch_add(1, std::memory_order_relaxed);
  return number;
}

re2::RE2::Options filterOptions(bool caseSensitive) {
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingUTF8);
  opts.set_posix_syntax(true);
  opts.set_longest_match(true);
  opts.set_log_errors(false);
  opts.set_max_mem(8 << 20);
  opts.set_literal(false);
  opts.set_never_nl(false);
  opts.set_dot_nl(false);
  opts.set_never_capture(false);
  opts.set_case_sensitive(caseSensitive);
  opts.set_perl_classes(false);
  opts.set_word_boundary(false);
  opts.set_one_line(false);
  return opts;
}

}  // namespace

CompiledRegex::CompiledRegex(std::string_view pattern, bool caseSensitive) {
  const re2::RE2::Options opts = filterOptions(caseSensitive);
  const re2::StringPiece text(pattern.data(), pattern.size());
  copies_.push_back(std::make_unique<re2::RE2>(text, opts));
  // A rejected pattern is never run, so one copy of it is enough.
  if (!copies_.front()->ok()) return;
  while (copies_.size() < kCopies) copies_.push_back(std::make_unique<re2::RE2>(text, opts));
}

CompiledRegex::~CompiledRegex() = default;

bool CompiledRegex::ok() const { return copies_.front()->ok(); }

bool CompiledRegex::PartialMatch(std::string_view text) const {
  const re2::RE2& re = *copies_[threadNumber() & (copies_.size() - 1)];
  if (!re.ok()) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace BroLogFilter::AST
