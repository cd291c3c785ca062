/*
 * Moves object data in parts, in both directions. For uploads the calling thread cuts a stream
 * into parts and hands them through a bounded queue to worker tasks, so a slow service holds back
 * the reading. For downloads the calling thread fetches the first part itself, learns the object's
 * size from the answer, and only then spreads the remaining parts over a helper pool shared by the
 * process. In both paths a derived context carries the first part's failure to the other workers,
 * and results are gathered only after the workers have finished.
 */
#include "objectstore/cloud/parts.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/helperpool.h"
#include "base/taskgroup.h"

namespace cloud {

base::Result<std::string> ReadPart(base::Reader& stream, size_t size, bool* end) {
  std::string buf(size, '\0');
  // EndOfStream and UnexpectedEnd both count as a normal end, and the bytes read so far are kept.
  // With size 8 and 5 bytes left, the result is 5 bytes and *end is true. A stream that stops
  // exactly on a part boundary may show its end only on the next call, as an empty part with *end
  // true, so callers must handle that case.
  base::IOResult r = base::ReadFull(stream, base::MutableBytes(reinterpret_cast<uint8_t*>(buf.data()), size));
  *end = false;
  if (!r.ok()) {
    if (r.err->Is(base::ErrorKind::EndOfStream) || r.err->Is(base::ErrorKind::UnexpectedEnd)) {
      *end = true;
    } else {
      return *r.err;
    }
  }
  buf.resize(r.n);
  return buf;
}

namespace {

// The threads that fetch the parts of large ranged reads beside the reading
// thread, for every store of the process: a fixed number, made at the first
// such read and never after, so that reads of many large members at once
// start no thread of their own.
constexpr int kPartFetchHelpers = 8;

base::HelperPool& PartFetchHelpers() {
  // Allocated once and not deleted, so static destruction at process exit does not run the pool's
  // destructor.
  static base::HelperPool* pool = new base::HelperPool(kPartFetchHelpers, 2 * kPartFetchHelpers);
  return *pool;
}

// A bounded hand-over from the reading thread to the workers.
class PartQueue {
 public:
  explicit PartQueue(size_t cap) : cap_(cap) {}
  // False when the queue was closed for failure.
  bool Push(int index, std::string&& data, const base::Context& ctx) {
    // Made before the lock is taken: it may run at once, and it takes the lock.
    std::stop_callback wake(ctx.StopToken(), [this] {
      // Taking the mutex keeps the notification from falling between a waiter's check of its
      // condition and its sleep, where it would be lost.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    // Declared after the stop callback so that it is released first on return. The callback's
    // destructor waits for a callback running on another thread, and that callback needs this
    // mutex; the opposite order could deadlock.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return items_.size() < cap_ || closed_ || ctx.Done(); });
    // A refused push leaves data unmoved. Closing or cancelling wins even when there is room.
    if (closed_ || ctx.Done()) return false;
    items_.emplace_back(index, std::move(data));
    cv_.notify_all();
    return true;
  }
  bool Pop(int* index, std::string* data, const base::Context& ctx) {
    // Made before the lock is taken: it may run at once, and it takes the lock.
    std::stop_callback wake(ctx.StopToken(), [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    // After Close the queued items are still handed out, and false comes only once the queue is
    // empty. Cancellation instead drops whatever is left.
    if (items_.empty() || ctx.Done()) return false;
    *index = items_.front().first;
    *data = std::move(items_.front().second);
    items_.pop_front();
    // The reader and the workers wait on the same condition variable, so all are woken; waking
    // just one could pick a worker while the reader is the one that can go on.
    cv_.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t cap_;
  bool closed_ = false;
  std::deque<std::pair<int, std::string>> items_;
};

}  // namespace

base::Status UploadParts(const base::Context& ctx, std::string first, base::Reader& stream,
                         size_t part_size, int workers, int max_parts, const UploadPartFn& upload) {
  base::TaskGroup group(ctx);
  const base::Context& gctx = group.context();
  // The capacity bounds memory. With 4 workers, up to 4 parts are queued, 4 are being uploaded and
  // 1 is in the reader's hands, so about 9 parts are held at once.
  PartQueue queue(static_cast<size_t>(std::max(1, workers)));
  for (int w = 0; w < std::max(1, workers); ++w) {
    group.Start([&]() -> base::Status {
      int index;
      std::string data;
      while (queue.Pop(&index, &data, gctx)) {
        BASE_RETURN_IF_ERROR(upload(gctx, index, std::move(data)));
      }
      // Pop returns false for cancellation as well as for a drained queue. Without this check a
      // cancelled upload would end as a success.
      if (auto err = gctx.Err()) return *err;
      return base::Ok();
    });
  }
  // The reading runs in a lambda so that its early returns still lead to Close and Wait below. The
  // workers hold references to this function's locals, so it must not return before they end.
  base::Status read_status = [&]() -> base::Status {
    // A failed push is not an error of the stream: the cause is in the group and comes out of
    // Wait.
    if (!queue.Push(0, std::move(first), gctx)) return base::Ok();
    for (int index = 1;; ++index) {
      bool end = false;
      auto part = ReadPart(stream, part_size, &end);
      if (!part.ok()) return part.error();
      // Tested before the limit, so a stream that ends exactly at max_parts full parts is
      // accepted. With max_parts 3, indexes 0 to 2 are uploaded and a non-empty fourth part is an
      // error.
      if (part->empty() && end) return base::Ok();
      if (index >= max_parts) {
        return base::Errorf("exceeded total allowed configured MaxUploadParts ({})", max_parts);
      }
      if (!queue.Push(index, std::move(*part), gctx)) return base::Ok();
      if (end) return base::Ok();
    }
  }();
  // Lets idle workers leave Pop once the queue is drained; without it Wait would never return.
  queue.Close();
  base::Status st = group.Wait();
  if (!read_status.ok()) return read_status;
  return st;
}

int64_t TotalFromContentRange(const std::string& value) {
  size_t slash = value.rfind('/');
  if (slash == std::string::npos || slash + 1 >= value.size() || value[slash + 1] == '*') return -1;
  char* end = nullptr;
  long long v = std::strtoll(value.c_str() + slash + 1, &end, 10);
  if (end == value.c_str() + slash + 1 || v < 0) return -1;
  return v;
}

base::Result<Fetched> FetchPartInto(const base::Context& ctx, const Request& req, int64_t at,
                                    const WriteAtFn& writeAt, const AnswerErrorFn& failed) {
  // Moves on by the bytes written for each chunk: from 100, chunks of 40 and 60 bytes land at 100
  // and 140 and give n = 100. Each call starts again at the given position, so a retry writes over
  // what a broken attempt left.
  int64_t pos = at;
  auto resp = DoInto(ctx, req, [&](base::Bytes data) -> base::Status {
    base::IOResult w = writeAt(data, pos);
    pos += static_cast<int64_t>(w.n);
    if (!w.ok()) return *w.err;
    return base::Ok();
  });
  if (!resp.ok()) return resp.error();
  if (!resp->Success()) return failed(*resp);
  return Fetched{pos - at, TotalFromContentRange(resp->Get("content-range"))};
}

base::IOResult FetchParts(const base::Context& ctx, int64_t offset, int64_t length,
                          int64_t part_size, int workers, int attempts, const FetchPartFn& fetch) {
  if (length <= 0) return {};
  auto with_retries = [&](const base::Context& c, int64_t off, int64_t len,
                          int64_t dst) -> base::Result<Fetched> {
    std::optional<base::Error> last;
    // At least one attempt is made whatever the caller passes, which is why last is set when it is
    // dereferenced below. A missing object, an invalid argument or a finished context ends the
    // attempts early, since another try would not help.
    for (int a = 0; a < std::max(1, attempts); ++a) {
      auto r = fetch(c, off, len, dst);
      if (r.ok()) return r;
      last = r.error();
      if (c.Done() || r.error().Is(base::ErrorKind::NotFound) ||
          r.error().Is(base::ErrorKind::InvalidArgument)) {
        break;
      }
    }
    return *last;
  };
  int64_t first_len = std::min(length, part_size);
  auto first = with_retries(ctx, offset, first_len, 0);
  if (!first.ok()) return {0, first.error()};
  int64_t end = offset + length;
  if (first->total >= 0) end = std::min(end, first->total);
  // A short first part means the object ended inside it; otherwise the range may already be
  // covered. Either way no helper is needed.
  if (first->n < first_len || offset + first_len >= end) {
    return {static_cast<size_t>(first->n), std::nullopt};
  }
  std::vector<std::pair<int64_t, int64_t>> parts;  // object offset, length
  // With offset 100, length 50, part size 20 and an object of 130 bytes, the first part covers 100
  // to 119, end becomes 130, and one part {120, 10} remains, written at destination 20.
  for (int64_t o = offset + first_len; o < end; o += part_size) parts.emplace_back(o, std::min(part_size, end - o));
  std::atomic<int64_t> total{first->n};
  std::atomic<size_t> fetched{0};
  // The first failure ends the fetches of the other parts.
  auto [partsCtx, stop] = base::WithCancel(ctx);
  std::mutex mu;
  std::optional<base::Error> failed;
  PartFetchHelpers().Run(parts.size(), static_cast<size_t>(std::max(1, workers)), [&](size_t i) {
    if (partsCtx.Done()) return;
    auto [o, l] = parts[i];
    auto r = with_retries(partsCtx, o, l, o - offset);
    if (!r.ok()) {
      std::lock_guard lock(mu);
      // Keeps the first failure only, because stopping the others makes them fail with
      // cancellations that would hide the cause.
      if (!failed) failed = r.error();
      stop();
      return;
    }
    total += r->n;
    ++fetched;
  });
  stop();
  // Parts skipped after the caller's context ended record no failure of their own, so the
  // shortfall in the count is what reveals them.
  if (!failed && fetched.load() < parts.size()) failed = ctx.Err().value_or(base::Cancelled());
  // With an error, the count sums the parts that finished. They need not be adjacent, so it is not
  // the length of a usable prefix.
  return {static_cast<size_t>(total.load()), failed};
}

}  // namespace cloud
