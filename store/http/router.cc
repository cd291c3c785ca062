/*
 * Sorts the prefix routes as they are added, so that matching a request is a scan that stops at
 * the first hit.
 */
#include "http/router.h"

#include <algorithm>

namespace http::detail {

void Router::Prefix(const std::string& prefix, Handler h) {
  prefixes_.emplace_back(prefix, std::move(h));
  // Longest first, so "/api/v1" is tried before "/api"; being stable, the sort lets the earlier of
  // two equal prefixes win.
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

bool Router::Route(const httplib::Request& req, httplib::Response& res) const {
  for (const auto& [prefix, h] : prefixes_) {
    if (req.path.starts_with(prefix)) {
      h(req, res);
      return true;
    }
  }
  // HEAD shares the GET table; other methods pick it too, but return before the lookup.
  const auto& exact = req.method == "POST" ? posts_ : gets_;
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") return false;
  auto it = exact.find(req.path);
  if (it == exact.end()) return false;
  it->second(req, res);
  return true;
}

}  // namespace http::detail
