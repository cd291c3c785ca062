// The HTTP transport of the cloud stores: libcurl over OpenSSL, driven
// through a multi handle so that every wait wakes on cancellation.
//
// Each task keeps its own easy handles with their connection caches, so the
// connections of one task are reused from request to request; handles never
// cross tasks while a transfer runs. Request signing is the caller's: this
// layer sends exactly the headers it is given (plus Host and Content-Length,
// which libcurl writes from the URL and the body).
//
// Error texts name the method, host and path but never the query or a
// header, since both may carry credentials or upload-session tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace cloud {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;  // scheme, host, encoded path and query
  std::vector<Header> headers;
  // Sent for PUT, POST and PATCH (possibly empty, then as Content-Length: 0).
  base::Bytes body;
  // Whole-request limit; 0 leaves only the connect and stall limits.
  std::chrono::milliseconds timeout{0};
  // Connect limit; 0 takes 30 seconds.
  std::chrono::milliseconds connect_timeout{0};
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // names in lower case
  // The whole body for Do(); for the other calls the body of a failed
  // (non-2xx) answer only, cut at 64 KiB.
  std::string body;

  const std::string* Find(std::string_view lower_name) const;
  std::string Get(std::string_view lower_name) const;
  bool Success() const { return status >= 200 && status < 300; }
};

// How often Do() tries a request that failed in transport or was answered
// 429/500/502/503/504, with doubling waits from 200 ms.
constexpr int kAttempts = 3;

// Sends the request and reads the whole answer. Only transport failures are
// errors; any status is returned.
base::Result<Response> Do(const base::Context& ctx, const Request& req);

// Hands a 2xx body to `sink` piece by piece as it arrives (no retries: the
// caller knows whether a repeat is safe). A sink error ends the transfer and
// is returned.
using BodySink = std::function<base::Status(base::Bytes)>;
base::Result<Response> DoInto(const base::Context& ctx, const Request& req, const BodySink& sink);

// Sends the request and returns once the answer's headers are in. For a 2xx
// answer `body` streams the body (reading wakes on cancellation; a body cut
// short ends in an error, not in a clean end); otherwise the body has been
// read into `response.body` and `body` is null.
struct Stream {
  Response response;
  std::unique_ptr<base::ReadCloser> body;
};
base::Result<Stream> Open(const base::Context& ctx, const Request& req);

// "GET http://host/path" for error texts: no query, no credentials.
std::string Describe(const Request& req);

// The error of a store's answer that failed: "<store>: status N", then
// ", code C" and ": M" when the store gave its code and message for it. An
// object that is not there (404) is NotFound and a range that begins past
// the object's end (416) InvalidArgument, which callers tell from a
// failure; any other status is Other.
base::Error StoreError(std::string_view store, const Response& resp, std::string_view code,
                       std::string_view message);

// application/x-www-form-urlencoded body or query from name/value pairs, each
// encoded as base::PercentEncode does.
std::string FormEncode(const std::vector<Header>& pairs);

// The HTTP Range value for `length` bytes from `offset` (length > 0).
inline std::string RangeText(int64_t offset, int64_t length) {
  return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

// What a read of no bytes hands back: the end of the stream at once, so an
// empty range never becomes a request for the whole object.
class EmptyReader : public base::ReadCloser {
 public:
  base::IOResult Read(base::MutableBytes) override { return {0, base::EndOfStream()}; }
  base::Status Close() override { return base::Ok(); }
};

}  // namespace cloud
