// The server's routes: each request goes to the handler of the longest
// prefix that its path begins with, else to that of its exact path and
// method (see HTTPServer::Get, Post and Prefix).
#pragma once

#include <httplib.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/server.h"

namespace http::detail {

class Router {
 public:
  void Get(const std::string& path, Handler h) { gets_[path] = std::move(h); }
  void Post(const std::string& path, Handler h) { posts_[path] = std::move(h); }
  void Prefix(const std::string& prefix, Handler h);
  // False when no route takes the request.
  bool Route(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::vector<std::pair<std::string, Handler>> prefixes_;
  std::unordered_map<std::string, Handler> gets_, posts_;
};

}  // namespace http::detail
