// Names for the cases of a parameterised test that are made from the text
// they test (a filter, a date), for suites whose cases carry no name of
// their own:
//
//   INSTANTIATE_TEST_SUITE_P(Grammar, Trees, testing::ValuesIn(kCases),
//       [](const auto& info) { return testnames::FromText(info.index, info.param.text); });
//
// GoogleTest accepts only letters, digits and "_" in such a name, and every
// name of a suite must differ.
//
// Header-only and free of other dependencies, GoogleTest included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testnames {

// The case's index, then the text's ASCII letters and digits with every run
// of other bytes written as one "_", cut after `maxText` characters: "x in
// 10.0.0.0/8" at index 3 is "3_x_in_10_0_0_0_8". The index keeps apart texts
// that differ only in what was dropped, and the empty text.
inline std::string FromText(std::size_t index, std::string_view text, std::size_t maxText = 48) {
  std::string name = std::to_string(index);
  bool gap = true;
  std::size_t kept = 0;
  for (unsigned char c : text) {
    if (kept == maxText) break;
    const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (word) {
      if (gap) name += '_';
      name += static_cast<char>(c);
      ++kept;
    }
    gap = !word;
  }
  return name;
}

}  // namespace testnames
