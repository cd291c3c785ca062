// A reply body that the server pulls a piece at a time, one piece ahead of
// what its client has taken while a buffer for it can be lent: a download
// whose client stops reading then holds the piece it has not taken yet,
// the next one only if one was lent for it, and no thread.
// Set on a reply in place of the HTTP library's content providers, which
// are asked for a piece each call too but write it through a copy.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/io.h"

namespace http {

class Source {
 public:
  virtual ~Source() = default;
  // Fills `room` from its start with the next bytes of the body, as many
  // as it can: returns how many, with EndOfStream() once the body has no
  // more (with its last bytes or alone), or the error that ends it. Called
  // on one of the server's threads, one call at a time and never on the
  // event loop, so it may wait for the disk or the object store.
  virtual base::IOResult Fill(base::MutableBytes room) = 0;
  // Called once, when the reply has ended: `whole` says whether the whole
  // body reached the connection.
  virtual void End(bool whole) = 0;
  // Called instead of End when the reply was refused before any of its
  // body was asked for (503: no descriptor for its files came in time).
  virtual void Refused() {}
  // Whether a Fill may wait on a backend that can stall (an object store):
  // such a body's pieces are made on the server's threads for that work.
  virtual bool MayStall() const { return false; }
};

// The body of `res` is `source`: `length` bytes, declared in the reply's
// head; without a length the body is chunked (sent to an HTTP/1.0 client
// unchunked, ended by the close).
void SetSource(httplib::Response& res, const std::string& contentType, std::optional<uint64_t> length,
               std::shared_ptr<Source> source);

}  // namespace http
