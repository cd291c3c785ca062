// What the files of the HTTP API (httpapi.h) share: the time a retrieval
// took as the metrics count it, the bodies of its replies (httpbodies.cc)
// and its routes (httphandlers.cc). Included by store/retrieval/ alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/log.h"
#include "retrieval/finder.h"

namespace http {
class HTTPServer;
class Source;
}  // namespace http

namespace retrieval::detail {

using Clock = std::chrono::steady_clock;

// Counts the time since `start` in "retrieval_duration" under `status`.
void ObserveRetrieval(Clock::time_point start, const char* status);

// A PCAP download: up to `want` bytes of the finder's stream, read a piece
// at a time as the server asks for them; its end is logged and counted.
std::shared_ptr<http::Source> DownloadBody(std::unique_ptr<Stream> stream, uint64_t want, Clock::time_point start,
                                           base::Logger log);
// The text view: the printable bytes of the payloads of a stream whose
// PCAP file header has been read.
std::shared_ptr<http::Source> StringsBody(std::unique_ptr<Stream> stream, uint32_t link, bool swapped,
                                          base::Logger log);
// A range download: the PCAP file header, then the finder's range stream.
std::shared_ptr<http::Source> RangeBody(std::unique_ptr<Stream> stream, base::Logger log);

// Routes the API's paths on `svr` to handlers that answer from `f`.
void RouteHandlers(http::HTTPServer& svr, std::shared_ptr<Finder> f, base::Logger logger);

}  // namespace retrieval::detail
