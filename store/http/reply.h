// Answering a request: on a worker, the handler's reply made of what was
// taken, its head and the start of its body put in the connection's
// output; on a producer, each next piece of a longer body.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "http/budget.h"
#include "http/conn.h"
#include "http/router.h"
#include "http/server.h"
#include "http/source.h"

namespace http::detail {

// The provider Defer gives a reply: what makes it in its place.
struct DeferredProvider {
  Rest rest;
  bool operator()(size_t, size_t, httplib::DataSink&) const { return false; }
};

// The provider SetSource gives a reply: the server pulls the source
// itself, straight into the buffer the piece goes out from.
struct PullProvider {
  std::shared_ptr<Source> source;
  std::optional<uint64_t> length;
  // Only this server pulls a source; asked the library's way it has no body.
  bool operator()(size_t, size_t, httplib::DataSink&) const { return false; }
};

class Responder {
 public:
  Responder(const HTTPLimits& limits, const Router& router, Budget& budget, const std::atomic<bool>& stopping)
      : limits_(limits), router_(router), budget_(budget), stopping_(stopping) {}
  // On a worker: routes the request taken and puts the reply's head in the
  // connection's output, with its body unless that comes in pieces (a
  // download, whose pieces Make makes); or, when the handler deferred the
  // rest, keeps it in the connection for Resume.
  void Answer(Conn& c) const;
  // Runs the rest a handler deferred and puts its reply in the output as
  // Answer does.
  void Resume(Conn& c) const;
  // Makes the next piece of `d` in `p`; one piece of a download at a time.
  void Make(Download& d, Piece& p) const;

 private:
  httplib::Request MakeRequest(Conn& c) const;
  // Puts the reply of `req` in the output, unless its handler deferred the
  // rest of it.
  void Reply(Conn& c, httplib::Request& req, std::unique_ptr<httplib::Response> res, bool routed,
             bool close) const;
  void StartReply(Conn& c, bool head, bool http10, std::unique_ptr<httplib::Response> res, bool& close) const;

  const HTTPLimits& limits_;
  const Router& router_;
  Budget& budget_;
  const std::atomic<bool>& stopping_;
};

// What the next piece of `d` is asked for: the rest of a body of known
// length, else a chunk's worth.
uint64_t NextWant(const Download& d);
// Puts the piece `slot` of the connection's download, made before, in its
// output; marks the download done, or failed, when nothing comes after it.
void Put(Conn& c, int slot);

}  // namespace http::detail
