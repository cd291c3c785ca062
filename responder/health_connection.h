// One health check connection as the lobby and the answering threads pass
// it between them, and what both do with its bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace parrystep::health {

using Clock = std::chrono::steady_clock;

// A connection and what its client has sent that is not answered yet. It is
// in the lobby while it waits for a request and on an answering thread while
// its requests are answered.
struct Connection {
  // What it waits for in the lobby: a request, its client to take the
  // answer, or (its write side shut) its client to close.
  enum class Wait { Request, Taking, Closing };
  int fd = -1;
  Wait wait = Wait::Request;
  std::string in;            // begins with the request awaited
  std::string out;           // the answer not yet taken by the client
  bool closeAfter = false;   // the connection ends once `out` is taken
  std::size_t drained = 0;   // bytes discarded while closing
  std::size_t scanned = 0;   // `in` holds no end of a head before this
  // When it came; once answered, when its last answer was made (or, once
  // its client has taken all of it, when it took the last byte).
  Clock::time_point since;
  Clock::time_point due;     // when the connection is closed unless its head is whole
  bool begun = false;        // the request has begun, so its head deadline runs
  std::size_t requestsLeft = 0;
  bool answered = false;     // a head of it has come whole and been answered
  uint64_t waitId = 0;       // names one wait of one connection, for the deadlines
  // What it is filed under in the lobby's orders of giving way.
  bool filedAnswered = false;
  Clock::time_point filedSince;
  std::size_t filedHeld = 0;
};

// Closes the socket of `c`, its only reference, so that closing it also
// takes it out of the lobby's epoll set.
void closeConnection(Connection& c);

// The end of the request head at the start of `in` (just past the empty
// line that ends it), or npos. `from` is where the search resumes: the
// start of the first line not yet complete.
std::size_t headEnd(std::string_view in, std::size_t& from);

// Sends what the socket `fd` takes of `data` at once, without waiting: the
// number of bytes sent, or -1 when the connection has failed.
ssize_t sendNow(int fd, const char* data, std::size_t size);

}  // namespace parrystep::health
