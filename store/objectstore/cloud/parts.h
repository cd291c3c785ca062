// The upload and download managers the cloud stores share: a stream cut into
// parts uploaded by a few workers, and a byte range fetched in parts by a
// few workers. Workers are long-lived threads, so each keeps its HTTP handle
// and connection for all the parts it moves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "objectstore/cloud/http.h"

namespace cloud {

// Up to `size` bytes of the stream; `*end` is set when the stream ended
// (cleanly) within them.
base::Result<std::string> ReadPart(base::Reader& stream, size_t size, bool* end);

// Uploads `first` (part 0) and every further part of `stream` through
// `upload(ctx, index, data)` on up to `workers` threads, at most `max_parts`
// parts in all. `first` is a full part read by the caller. The first failure
// (of the stream or of a part) cancels the rest and is returned.
using UploadPartFn = std::function<base::Status(const base::Context&, int, std::string&&)>;
base::Status UploadParts(const base::Context& ctx, std::string first, base::Reader& stream,
                         size_t part_size, int workers, int max_parts, const UploadPartFn& upload);

// A fetched piece of a range: bytes written, and the object's total size
// when the service said (-1 otherwise).
struct Fetched {
  int64_t n = 0;
  int64_t total = -1;
};
// Fetches [offset, offset+length) of an object in parts: `fetch(ctx,
// object_offset, part_length, destination_offset)` writes one part. The
// first part is fetched on the calling thread to learn the object's size,
// so no part past its end is asked for; the others, at most `workers` at a
// time, on the calling thread and on the process's 8 threads that fetch
// parts for every such read (never on threads of their own); each part is
// tried `attempts` times. The count is the bytes written, never more than
// the object holds.
using FetchPartFn =
    std::function<base::Result<Fetched>(const base::Context&, int64_t, int64_t, int64_t)>;
base::IOResult FetchParts(const base::Context& ctx, int64_t offset, int64_t length,
                          int64_t part_size, int workers, int attempts, const FetchPartFn& fetch);

// One part for FetchParts: sends `req` (a signed ranged GET) and writes the
// answer's body through `writeAt` from the position `at` on, as it comes.
// An answer that failed is `failed(answer)`; the total is the object's size
// that its Content-Range gives.
using WriteAtFn = std::function<base::IOResult(base::Bytes, int64_t)>;
using AnswerErrorFn = std::function<base::Error(const Response&)>;
base::Result<Fetched> FetchPartInto(const base::Context& ctx, const Request& req, int64_t at,
                                    const WriteAtFn& writeAt, const AnswerErrorFn& failed);

// "bytes 0-9/1234" gives 1234; -1 when the header is absent or unreadable.
int64_t TotalFromContentRange(const std::string& value);

}  // namespace cloud
