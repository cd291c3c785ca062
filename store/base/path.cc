/*
 * Works on path text alone. CleanPath does the real work in one pass, and JoinPath and DirPath
 * finish by passing their text through it. The other helpers only cut the string around its last
 * slash, dot or suffix.
 */
#include "base/path.h"

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  // The result is never longer than the input plus a leading "..", and w is
  // its current length: going back over a part only moves w.
  std::string buf(n + 3, '\0');
  size_t w = 0;
  auto append = [&](char c) { buf[w++] = c; };
  // r reads the input; dotdot is the length of output that a ".." may not remove: the root slash,
  // or leading ".." parts already written.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    append('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // A lone "." at the end was taken by the branch above, so path[r + 1] is in range here.
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last part written, with its slash. "a/../../b" empties the output at the first
      // "..", writes the second out and ends as "../b"; a rooted path drops the excess ".."
      // instead.
      if (w > dotdot) {
        w--;
        while (w > dotdot && buf[w] != '/') w--;
      } else if (!rooted) {
        if (w > 0) append('/');
        append('.');
        append('.');
        dotdot = w;
      }
    } else {
      if ((rooted && w != 1) || (!rooted && w != 0)) append('/');
      for (; r < n && path[r] != '/'; r++) append(path[r]);
    }
  }
  if (w == 0) return ".";
  buf.resize(w);
  return buf;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::string DirPath(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" and not ".".
  return CleanPath(path.substr(0, i + 1));
}

std::string ExtPath(std::string_view path) {
  for (size_t i = path.size(); i > 0; i--) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::pair<std::string, std::string> SplitPath(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, i + 1)), std::string(path.substr(i + 1))};
}

std::string TrimSuffix(std::string_view name, std::string_view suffix) {
  if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return std::string(name);
}

}  // namespace base
