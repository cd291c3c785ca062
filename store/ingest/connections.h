// The receiver's connections: the accept task, one task per connection that
// reads the capture process's records and hands each to the writer task its
// UID picks, and the state of a stop that they share with the writer tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "ingest/packetwriter.h"
#include "ingest/reader.h"
#include "ingest/socket.h"

namespace ingest {

using Writers = std::vector<std::unique_ptr<PacketWriter>>;

// What a stop has reached, for the connections and the writer tasks.
struct StopState {
  std::atomic<bool> stopping{false};
  // Steady-clock ticks after which writers give up what they still hold.
  std::atomic<int64_t> abandonAt{std::numeric_limits<int64_t>::max()};
  std::atomic<uint64_t> notWritten{0};
  // Shared by the connections for the records they are still reading.
  RecordBudget partial;

  bool Abandoned(std::chrono::steady_clock::time_point now) const {
    return now.time_since_epoch().count() >= abandonAt.load(std::memory_order_relaxed);
  }
  void NotWritten(uint64_t n) { notWritten.fetch_add(n, std::memory_order_relaxed); }
};

// Connection tasks, and their descriptors so that the receiver can end them.
class Connections {
 public:
  using Clock = std::chrono::steady_clock;

  Connections() = default;
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Runs `body` for the connection `fd` in a task of its own; `body` counts
  // its reads in the counter it is given. The task closes `fd`.
  void Start(int fd, std::function<void(std::atomic<uint64_t>*)> body);

  // Lets every connection run to its end, shutting the reading side of one
  // that has been quiet for `quiet`, and of every one at `cut`: a shut
  // connection still gives what the system holds for it, then ends (its
  // peer's further sends fail). `atCut` runs once, at `cut`. True once
  // every connection task has ended; false when some are still busy at
  // `bound` (waiting on a writer).
  bool Drain(std::chrono::milliseconds quiet, Clock::time_point cut, Clock::time_point bound,
             const std::function<void()>& atCut);

  // Ends every connection and waits for its task.
  void StopAll();

 private:
  struct Conn {
    int fd;
    std::atomic<uint64_t> reads{0};
    std::atomic<bool> done{false};
    bool cut = false;  // reading side shut (under mu_)
    uint64_t seen = 0;
    Clock::time_point since{};
    std::thread thread;
  };

  void Forget(Conn* c);
  void Reap();

  std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
};

// One connection task: reads the records of `fd` until its end and hands
// each to the writer task that its UID picks (UID byte 4 over the writer
// list), counting what it reads and drops.
void ReceiveConnection(StopState& stop, const base::Logger& log, int fd, int64_t bufferSize,
                       const Writers& writers, std::atomic<uint64_t>* reads);

// The accept task: takes connections until the listener is closed or the
// context ends, and starts a connection task for each.
void ReceivePackets(Listener& listener, const base::Logger& log, const base::Context& ctx,
                    const Writers& writers, int64_t bufferSize, Connections& conns, StopState& stop);

}  // namespace ingest
