/*
 * Lends the writer's bytes to the reader instead of queueing them. Write puts a view of its
 * caller's data into the shared State and sleeps until the reader has emptied it or closed. One
 * condition variable serves both sides, each waiting for its own condition under the mutex. Both
 * ends share ownership of State, so either may be destroyed first.
 */
#include "retrieval/pipe.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace pipeio {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  base::Bytes pending;  // what the blocked writer offers
  bool writeClosed = false;
  std::optional<base::Error> writeErr;
  bool readClosed = false;
};

const base::Error& ErrClosedPipe() {
  static const base::Error e("io: read/write on closed pipe", base::ErrorKind::Closed);
  return e;
}

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe() {
  auto s = std::make_shared<State>();
  return {std::make_unique<PipeReader>(s), std::make_unique<PipeWriter>(s)};
}

PipeReader::~PipeReader() { (void)Close(); }

base::IOResult PipeReader::Read(base::MutableBytes buf) {
  std::unique_lock<std::mutex> lock(s_->mu);
  if (s_->readClosed) return {0, ErrClosedPipe()};
  if (buf.empty()) return {};
  s_->cv.wait(lock, [&] { return !s_->pending.empty() || s_->writeClosed; });
  if (!s_->pending.empty()) {
    size_t n = std::min(buf.size(), s_->pending.size());
    std::memcpy(buf.data(), s_->pending.data(), n);
    s_->pending = s_->pending.subspan(n);
    // The writer is woken only when all is taken: 10 bytes read through a 4-byte buffer go as 4, 4
    // and 2, and the third read wakes it.
    if (s_->pending.empty()) s_->cv.notify_all();
    return {n, std::nullopt};
  }
  if (s_->writeErr) return {0, *s_->writeErr};
  return {0, base::EndOfStream()};
}

base::IOResult PipeReader::WriteTo(base::Writer& sink) {
  size_t total = 0;
  std::unique_lock<std::mutex> lock(s_->mu);
  for (;;) {
    if (s_->readClosed) return {total, ErrClosedPipe()};
    s_->cv.wait(lock, [&] { return !s_->pending.empty() || s_->writeClosed; });
    // Nothing pending after the wait means the writer closed; an unset writeErr is the normal end.
    if (s_->pending.empty()) return {total, s_->writeErr};
    // The writer waits until its bytes are taken, and only this reader
    // takes them, so they stay valid while the lock is let go.
    base::Bytes offered = s_->pending;
    lock.unlock();
    base::IOResult w = sink.Write(offered);
    lock.lock();
    total += w.n;
    s_->pending = s_->pending.subspan(std::min(w.n, s_->pending.size()));
    if (s_->pending.empty()) s_->cv.notify_all();
    if (!w.ok()) return {total, w.err};
  }
}

base::Status PipeReader::Close() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->readClosed = true;
  s_->cv.notify_all();
  return base::Ok();
}

PipeWriter::~PipeWriter() { CloseWithError(std::nullopt); }

base::IOResult PipeWriter::Write(base::Bytes data) {
  std::unique_lock<std::mutex> lock(s_->mu);
  if (s_->writeClosed || s_->readClosed) return {0, ErrClosedPipe()};
  size_t total = data.size();
  s_->pending = data;
  s_->cv.notify_all();
  // Empty data leaves pending empty, so such a write returns at once.
  s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->readClosed; });
  if (!s_->pending.empty()) {
    // The reader went away part-way.
    size_t left = s_->pending.size();
    s_->pending = {};
    // Of 10 bytes with 4 taken, 6 are left and the caller is told 4.
    return {total - left, ErrClosedPipe()};
  }
  return {total, std::nullopt};
}

void PipeWriter::CloseWithError(std::optional<base::Error> err) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // The first close wins, so the destructor does not replace an error given earlier.
  if (s_->writeClosed) return;
  s_->writeClosed = true;
  s_->writeErr = std::move(err);
  s_->cv.notify_all();
}

}  // namespace pipeio
