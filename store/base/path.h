// Slash-separated path helpers that work on the text alone, never asking the
// file system (".." is resolved by name, not through links), so the same
// input gives the same name everywhere: joined names, object-store keys and
// two spellings of one directory compared.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Shortest equivalent path: doubled "/" and "." parts go, ".." parts are
// resolved lexically; "" gives ".".
std::string CleanPath(std::string_view path);
// Non-empty elements joined by "/" and cleaned; all empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> elems);
template <typename... T>
std::string JoinPaths(const T&... elems) {
  return JoinPath({std::string_view(elems)...});
}
// Last element: trailing "/" removed first; "" gives ".", only "/" gives "/".
std::string BasePath(std::string_view path);
// Everything but the last element, cleaned.
std::string DirPath(std::string_view path);
// The suffix from the last "." of the last element, or "".
std::string ExtPath(std::string_view path);
// Directory part (up to and including the last "/") and file part.
std::pair<std::string, std::string> SplitPath(std::string_view path);
// The name without `suffix` when it ends with it, else the name as it is.
std::string TrimSuffix(std::string_view name, std::string_view suffix);

}  // namespace base
