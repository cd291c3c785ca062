/*
 * Wraps RE2 for filter patterns: the constructor compiles once under fixed POSIX options, and
 * matching and size queries then treat a rejected pattern as an empty one instead of raising.
 */
#include "compiled_regex.h"

#include <re2/re2.h>

namespace BroLogFilter::AST {

namespace {

// Perl classes, word boundaries and one_line are read by RE2 only under POSIX syntax. With them
// off, \d and \b are rejected, and ^ and $ also match at line breaks inside the text.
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

CompiledRegex::CompiledRegex(std::string_view pattern, bool caseSensitive)
    : re_(std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                           filterOptions(caseSensitive))) {}

CompiledRegex::~CompiledRegex() = default;

bool CompiledRegex::ok() const { return re_->ok(); }

bool CompiledRegex::PartialMatch(std::string_view text) const {
  if (!re_->ok()) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

// RE2 reports -1 for a pattern without a program, which the cast would turn into a huge count.
unsigned CompiledRegex::programSize() const { return re_->ok() ? static_cast<unsigned>(re_->ProgramSize()) : 0; }

}  // namespace BroLogFilter::AST
