// The case and the blanks of protocol text: names that are compared and
// kept in lower case (HTTP header names, query keys, settings' keys) and
// values trimmed of what surrounds them. Only A-Z and a-z have a case here.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace base {

// `s` with A-Z as a-z, every other byte as it is.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether `a` and `b` are the same but for the case of their letters.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A blank, as HTTP has them between a header's parts: space or tab.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `s` without the blanks at its ends; a line end stays.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// `s` without any white space at its ends: blanks, line ends, vertical tabs
// and form feeds, as in a line of a settings file or a token read from a
// file or an answer.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace base
