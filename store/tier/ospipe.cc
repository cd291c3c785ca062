/*
 * Hands bytes between threads without a buffer: Write lends its caller's memory through data_ and
 * left_, then sleeps on cv_ until Read has copied it all or the read end closes.
 */
#include "tier/ospipe.h"

#include <algorithm>
#include <cstring>

namespace tier {

namespace {
const base::Error& ClosedPipe() {
  static const base::Error e("the pipe is closed", base::ErrorKind::Closed);
  return e;
}
}  // namespace

base::IOResult Pipe::Read(base::MutableBytes buf) {
  std::unique_lock lock(mu_);
  if (rclosed_) return {0, ClosedPipe()};
  cv_.wait(lock, [&] { return left_ > 0 || wclosed_ || rclosed_; });
  // Bytes still pending go out before the write end's error or end of stream is reported.
  if (left_ == 0) {
    if (rclosed_) return {0, ClosedPipe()};
    return {0, werr_ ? *werr_ : base::EndOfStream()};
  }
  size_t n = std::min(buf.size(), left_);
  std::memcpy(buf.data(), data_, n);
  data_ += n;
  left_ -= n;
  if (left_ == 0) cv_.notify_all();
  return {n, std::nullopt};
}

void Pipe::CloseRead(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  if (rclosed_) return;
  rclosed_ = true;
  rerr_ = err ? err : ClosedPipe();
  cv_.notify_all();
}

base::IOResult Pipe::Write(base::Bytes data) {
  std::unique_lock lock(mu_);
  if (wclosed_) return {0, ClosedPipe()};
  if (rclosed_) return {0, rerr_};
  if (data.empty()) return {0, std::nullopt};
  data_ = data.data();
  left_ = data.size();
  cv_.notify_all();
  cv_.wait(lock, [&] { return left_ == 0 || rclosed_; });
  // If the reader took 4 of 10 bytes before closing, left_ is 6 and done is 4.
  size_t done = data.size() - left_;
  if (left_ > 0) {
    left_ = 0;
    data_ = nullptr;
    return {done, rerr_};
  }
  data_ = nullptr;
  return {done, std::nullopt};
}

void Pipe::CloseWrite(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  if (wclosed_) return;
  wclosed_ = true;
  // Without an error this stays empty, which Read reports as end of stream.
  werr_ = std::move(err);
  cv_.notify_all();
}

}  // namespace tier
