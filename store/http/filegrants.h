// The descriptors for files that this server's downloads hold (see
// descriptors.h): a download takes one once its handler has made it, or
// waits for one in the order the downloads came, and gives it back once
// the freer has closed its files. And the places of the requests whose
// answer waits on a backend, from their deferral to the end of their
// download: at most half those descriptors, so that the other requests
// always have theirs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "http/conn.h"
#include "http/descriptors.h"
#include "http/server.h"

namespace http::detail {

class FileGrants {
 public:
  FileGrants(const HTTPLimits& limits, Descriptors& desc, const Conns& conns)
      : limits_(limits), desc_(desc), conns_(conns) {}

  // Callable from any thread: false, with nothing taken, when this
  // server's share or the process's is spent.
  bool Take();
  // One while one is free and no download waits for one (those take
  // theirs in turn).
  bool TakeInTurn();
  // `n` come back: on the loop, and on the freer once what it freed has
  // closed its files (`freed`). While downloads wait, the process's count
  // wakes the loop (Descriptors::Watch).
  void Put(int n, bool freed);
  // A download's one is on its way back, with the freer.
  void Freeing() { freeing_++; }

  // On the loop: the download of connection `id` waits for one.
  void Wait(uint64_t id);
  // A download no longer waits (its id stays in the queue until its turn
  // comes).
  void StopWaiting();
  // Takes one for the download that has waited longest and returns its
  // connection, which waits no more; nullptr when none waits or none is
  // free.
  Conn* Grant();
  // The downloads that wait with none on the way back for them.
  int UncoveredWaiters() const { return waiting_.load() - std::max(0, freeing_.load()); }

  // A place among the requests that wait on a backend, counted only when
  // there is one: a request over the count never takes one that another
  // needed.
  bool TakeBackendPlace();
  void PutBackendPlaces(int n) { backend_ -= static_cast<size_t>(n); }

 private:
  const HTTPLimits& limits_;
  Descriptors& desc_;
  const Conns& conns_;
  // The downloads that wait, by their connections' ids, in the order they
  // came (connections that may have moved on since); how many of them
  // still wait.
  std::deque<uint64_t> waiters_;
  std::atomic<int> waiting_{0};
  // Those the downloads hold, and of those the ones on their way back.
  std::atomic<size_t> held_{0};
  std::atomic<int> freeing_{0};
  // The requests that wait on a backend.
  std::atomic<size_t> backend_{0};
};

}  // namespace http::detail
