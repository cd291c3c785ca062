// The health check's answering threads: each answers a connection whose
// head has come whole and hands it back to the lobby, to wait for its next
// request, for its client to take the rest of the answer, or to close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "event_fd.h"
#include "health_connection.h"

namespace parrystep::health {

class HttpServer;

// The way back from the answering threads to the lobby: the connections
// they hand back, and an eventfd that wakes the lobby for those, and for
// room made under the cap while connections wait for it.
class HandBack {
 public:
  using Connections = std::vector<std::unique_ptr<Connection>>;

  // For the lobby to wait on; -1 when no eventfd could be had.
  int event() const { return event_.fd(); }
  // From an answering thread: hands `c` back to the lobby.
  void put(std::unique_ptr<Connection> c);
  // At the cap (AnsweringThreads::handOver, under the lock that room is
  // made under): the next answering thread done with its connection wakes
  // the lobby.
  void awaitRoom() { roomAwaited_.store(true); }
  // From an answering thread done with its connection.
  void roomMade();
  // From the lobby, once woken: what has been handed back since.
  Connections take();
  // Closes what was handed back and not taken.
  void closeAll();

 private:
  EventFd event_;
  std::mutex mu_;
  Connections back_;
  std::atomic<bool> roomAwaited_{false};
};

// Answers each connection handed over on a thread of its own, up to the
// server's maxConnections() at once. A thread whose connection has gone
// waits a moment for the next one before it ends, so that threads are
// reused rather than made for each request.
class AnsweringThreads {
 public:
  AnsweringThreads(HttpServer& http, HandBack& back) : http_(http), back_(back) {}
  AnsweringThreads(const AnsweringThreads&) = delete;
  AnsweringThreads& operator=(const AnsweringThreads&) = delete;

  // Starts answering `c` on a thread of the pool; false at the cap, with
  // `c` left as it was and the lobby to be woken once room is made.
  bool handOver(std::unique_ptr<Connection>& c);
  // Waits for the threads to end, and closes the connections handed over
  // that none has taken.
  void end();

 private:
  // Answers the connections handed over, and (with `stay`) the next ones
  // handed over while it waits, until none comes for a while.
  void answerHandedOver(bool stay = true);

  HttpServer& http_;
  HandBack& back_;
  std::mutex mu_;
  std::condition_variable slotFree_;  // serving_ or threads_ went down
  std::condition_variable work_;      // a connection was handed over
  std::deque<std::unique_ptr<Connection>> queued_;
  int serving_ = 0;  // connections handed over and not yet done with
  int threads_ = 0;
  std::size_t idle_ = 0;  // threads waiting for a connection
  bool ending_ = false;
};

}  // namespace parrystep::health
