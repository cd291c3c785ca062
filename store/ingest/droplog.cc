/*
 * Keeps a registry of live drop logs and limits how often each writes a line. Noted totals that
 * found their second taken stay pending until the ticker thread flushes them, and the ticker's
 * destructor flushes what is left.
 */
#include "ingest/droplog.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace ingest {

namespace {

using Clock = std::chrono::steady_clock;

// Every DropLog alive, for the ticker.
std::mutex& DropLogsMu() {
  // Built on first use, because drop logs at namespace scope in other files register during static
  // initialization, whose order across files is not fixed.
  static std::mutex mu;
  return mu;
}
std::vector<DropLog*>& DropLogs() {
  static std::vector<DropLog*> all;
  return all;
}

void FlushAll(const base::Logger& log, bool now) {
  // Held through the logging, so no drop log can be destroyed while it is being flushed.
  std::lock_guard<std::mutex> lock(DropLogsMu());
  for (DropLog* d : DropLogs()) d->Flush(log, now);
}

}  // namespace

DropLog::DropLog(const char* message, int instance) : message_(message), instance_(instance) {
  std::lock_guard<std::mutex> lock(DropLogsMu());
  DropLogs().push_back(this);
}

DropLog::~DropLog() {
  std::lock_guard<std::mutex> lock(DropLogsMu());
  auto& all = DropLogs();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void DropLog::Flush(const base::Logger& log, bool now) {
  uint64_t n = noted_.load(std::memory_order_relaxed);
  // The count is compared first, so that a log with nothing pending does not claim the second
  // through Due.
  if (n <= logged_.load(std::memory_order_relaxed) || !Due(now)) return;
  base::LogEvent e = log.Error();
  if (instance_ >= 0) e.Int("instance", instance_);
  e.Uint("dropped", n);
  Logged(n);
  e.Msg(message_);
}

bool DropLog::Due(bool now) {
  int64_t t = Clock::now().time_since_epoch().count();
  if (now) {
    last_.store(t);
    return true;
  }
  int64_t last = last_.load(std::memory_order_relaxed);
  if (last != 0 && t - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return false;
  // When several threads find the second over, the exchange lets just one of them write.
  return last_.compare_exchange_strong(last, t);
}

void DropLog::Logged(uint64_t n) {
  // Only ever raises the mark: after 7, a late 5 changes nothing.
  for (uint64_t seen = logged_.load(std::memory_order_relaxed);
       seen < n && !logged_.compare_exchange_weak(seen, n, std::memory_order_relaxed);) {
  }
}

DropTicker::DropTicker(const base::Logger& log)
    : log_(log), thread_([this](std::stop_token st) {
        pthread_setname_np(pthread_self(), "skerrow-drops");
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(m);
        // The predicate stays false, so a wait ends by timeout or by a stop request, which wakes
        // it early.
        while (!cv.wait_for(lock, st, std::chrono::seconds(1), [] { return false; }) && !st.stop_requested()) {
          FlushAll(log_, false);
        }
      }) {}

DropTicker::~DropTicker() {
  thread_.request_stop();
  // Joined first, so the last flush, which ignores the one-second limit, runs after the thread's
  // own.
  thread_.join();
  FlushAll(log_, true);
}

}  // namespace ingest
