// Taking requests off a connection's input: the head, checked and framed
// within the limits, and the body, as far as the input holds them. Runs on
// the event loop; says what the loop does next.
#pragma once

#include <atomic>
#include <string>

#include "http/budget.h"
#include "http/conn.h"
#include "http/server.h"

namespace http::detail {

struct Step {
  enum class Kind {
    More,      // the input holds no more of the request
    Next,      // the state has moved on: take on
    Refuse,    // answer `status` and `text`, and close
    Dispatch,  // the request is whole
    Close,     // close without a reply
  };
  Kind kind = Kind::More;
  int status = 0;
  std::string text;
};

class Framing {
 public:
  // `busy` counts the requests in progress: from a whole head on.
  Framing(const HTTPLimits& limits, Budget& budget, std::atomic<int>& busy)
      : limits_(limits), budget_(budget), busy_(busy) {}
  // Sets out to take the next request, from the input's position on.
  void Begin(Conn& c, Clock::time_point now) const;
  // Reads up to the empty line that ends the head (empty lines before a
  // request line are dropped), then checks it and sets out for its body.
  Step TakeHead(Conn& c) const;
  Step TakeBody(Conn& c) const;
  // Whether the request being taken is a HEAD, as far as it has come.
  static bool IsHead(const Conn& c);
  // The head being taken has no room in the budget: what the input holds
  // of it is let go, and from here on its bytes are counted as they come
  // (`more`) and dropped, so that a head past the limits is still refused
  // as such, with 431, and one within them with 503, which may pass later.
  Step DropHead(Conn& c, std::string_view more) const;

 private:
  Step TakeRequest(Conn& c) const;
  Step TakeFraming(Conn& c) const;
  Step KeepForm(Conn& c, size_t pos, size_t n) const;
  Step EndBody(Conn& c) const;
  Step TooManyValues() const;

  const HTTPLimits& limits_;
  Budget& budget_;
  std::atomic<int>& busy_;
};

}  // namespace http::detail
