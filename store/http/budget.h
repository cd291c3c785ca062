// The budget of bytes that connections hold for their requests: their
// input, their heads and the requests made of them, their form bodies.
// Each connection's share is counted before it is taken; a burst's memory
// goes back to the system once it is over, through the freer when there is
// one, so that the event loop never waits on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/conn.h"

namespace http::detail {

class Freer;

class Budget {
 public:
  explicit Budget(uint64_t max) : max_(max) {}
  // Makes what `c` counts `want`; false, with nothing changed, when more
  // would be held than the budget allows (for a connection that holds more
  // than a small request does, all but the last eighth of it).
  bool Hold(Conn& c, uint64_t want);
  uint64_t Held() const { return total_.load(); }

  // Where large buffers let go of, and the memory handed back to the
  // system, are freed; set before the server serves.
  void SetFreer(Freer* f) { freer_ = f; }
  // Lets go of what `s` (or `p`) holds: a large buffer goes to the freer.
  void Drop(std::string& s);
  void Drop(Pages& p);
  // Keeps what `s` holds in a buffer of its size; the larger one is let
  // go of as Drop does.
  void Fit(std::string& s);

 private:
  void Trim();

  uint64_t max_;
  Freer* freer_ = nullptr;
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> trimDue_{false}, trimAgain_{false};
};

// What `c` holds now.
uint64_t Holding(const Conn& c);
// What the request a worker makes of the head takes: a copy of its
// headers and query values, each in the library's map node, and of its
// target.
uint64_t RequestCopy(const Conn& c);

// Room in the input of `c` for `need` bytes (at most `most` unless more is
// needed), the larger buffer and the one it replaces counted while both
// are there; false when the budget has no room for it.
bool GrowInput(Budget& b, Conn& c, size_t need, size_t most);
// Room in the form body for `n` bytes in all, counted before it is taken.
bool HoldBody(Budget& b, Conn& c, size_t n);
// Drops what has been taken of the input; the buffer keeps no more room
// than what it holds needs.
void ShrinkInput(Budget& b, Conn& c);
// Lets go of what the request held: its head, the request made of it, its
// form body.
void ReleaseRequest(Budget& b, Conn& c);

}  // namespace http::detail
