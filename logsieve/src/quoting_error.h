// Compile failures whose message quotes a piece of the filter text.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace BroLogFilter {

// A failure whose message is `before`, then a quoted text, then `after`
// (the reason). Cut to fit a small buffer, the message keeps the reason and
// shortens the quoted text instead.
class QuotingError : public std::runtime_error {
 public:
  // Of a quoted text longer than this, the message holds only its start and
  // "..." (no caller is shown more than 255 bytes of a message), so that a
  // failing filter of many megabytes is not copied again into its failure.
  static constexpr size_t kQuotedKept = 65536;

  QuotingError(const std::string& before, std::string_view quoted, const std::string& after)
      : std::runtime_error(compose(before, quoted, after)),
        before_(before),
        quoted_(quoted.substr(0, kQuotedKept)),
        after_(after) {}

  // The message in at most `limit` bytes (at most kQuotedKept): whole when it
  // fits; otherwise the quoted text loses its end (never inside a UTF-8
  // sequence) and is marked "..." so that the reason stays whole. Only when
  // even the frame and the reason alone do not fit is the message simply cut.
  std::string fitted(size_t limit) const {
    std::string whole = what();
    if (whole.size() <= limit) return whole;
    static constexpr char kMark[] = "...";
    size_t frame = before_.size() + after_.size() + sizeof kMark - 1;
    if (frame >= limit) return whole.substr(0, limit);
    size_t keep = limit - frame;
    while (keep > 0 && (static_cast<unsigned char>(quoted_[keep]) & 0xC0) == 0x80) --keep;
    return before_ + quoted_.substr(0, keep) + kMark + after_;
  }

 private:
  static std::string compose(const std::string& before, std::string_view quoted, const std::string& after) {
    std::string message = before;
    if (quoted.size() <= kQuotedKept) {
      message += quoted;
    } else {
      size_t keep = kQuotedKept;
      while (keep > 0 && (static_cast<unsigned char>(quoted[keep]) & 0xC0) == 0x80) --keep;
      message.append(quoted.substr(0, keep)).append("...");
    }
    return message + after;
  }

  std::string before_, quoted_, after_;
};

}  // namespace BroLogFilter
