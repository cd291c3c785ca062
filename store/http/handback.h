// The way connections come back to the event loop from its threads: a list
// that any thread adds to, and an eventfd that wakes the loop. The
// process's count of descriptors for files wakes the loop through the same
// eventfd when one comes back while downloads wait (Descriptors::Watch).
#pragma once

#include <mutex>
#include <vector>

#include "http/conn.h"

namespace http::detail {

class Handback {
 public:
  Handback();
  ~Handback();
  Handback(const Handback&) = delete;
  Handback& operator=(const Handback&) = delete;

  bool Ready() const { return fd_ >= 0; }
  // Readable while connections have come back.
  int fd() const { return fd_; }
  // From a worker or a producer that is done with the connection.
  void Give(Conn& c);
  // On the loop: the connections that have come back.
  std::vector<Conn*> Take();

 private:
  int fd_;
  std::mutex mu_;
  std::vector<Conn*> given_;
};

}  // namespace http::detail
