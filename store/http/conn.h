// One client connection and what it holds, as the parts of the server pass
// it between them. The event loop owns it; while a worker answers its
// request (Working) or a producer sends its reply (Producing), only that
// thread touches it, but for the piece of a download made ahead (see
// Download); once closed, the freer frees it (freer.h).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "http/buffers.h"
#include "http/server.h"

namespace http {
class Source;
}

namespace http::detail {

using Clock = std::chrono::steady_clock;

// What goes out next: `head` (a reply's head, a chunk's size line), then
// the piece of the body, then `tail` (a chunk's line end, the last chunk).
struct Output {
  std::string head, tail;
  // A large head gone out, whose buffer its holder lets go of.
  std::string spent;
  size_t headAt = 0, tailAt = 0;
  const uint8_t* piece = nullptr;
  size_t pieceLeft = 0;
  bool Empty() const { return headAt == head.size() && pieceLeft == 0 && tailAt == tail.size(); }
  void Clear();
};

// A piece of a download's body as it was made.
struct Piece {
  PieceBuffer buf;
  std::string copy;  // what a library provider wrote
  const uint8_t* data = nullptr;
  size_t n = 0;
  bool last = false, failed = false;
};

// A reply whose body comes in pieces. Two pieces take turns: while one goes
// out, a producer makes the next one in the other, so reading the body and
// sending it overlap; the second piece's buffer is lent from the budget of
// large pieces, and without it the next piece is made in the one buffer
// once the piece before has gone out.
struct Download {
  enum class End { Length, Chunked, Close };
  std::unique_ptr<httplib::Response> res;  // its provider and releaser
  std::shared_ptr<Source> source;          // the body, when set as a source
  bool stalls = false;                     // its source may wait on a backend that can stall
  End end = End::Length;
  uint64_t length = 0;
  uint64_t made = 0;  // by whoever makes the pieces, one at a time
  // The output holds the last piece, or one after which nothing comes.
  bool done = false, failed = false;
  bool file = false;   // it holds a descriptor for the files its body is read from
  bool store = false;  // it holds its request's place among those that wait on a backend
  Piece pieces[2];
  int out = 0;   // the piece in the output
  int fill = 0;  // the piece being made, or made and not yet in the output

  std::mutex mu;        // guards the four below
  bool making = false;  // a producer makes the next piece
  bool ready = false;   // the next piece is made
  bool parked = false;  // the connection waits for it, and its maker takes the connection on
  bool closed = false;  // the connection has closed: the maker returns it to be freed
};

// A request whose handler deferred the rest of its answer (http::Defer),
// as the handler left it.
struct Deferred {
  httplib::Request req;
  std::unique_ptr<httplib::Response> res;
  Rest rest;
  base::Context ctx = base::Context::Background();  // the request's
  bool close = false;  // the connection ends with the reply
};

struct Conn {
  enum class State {
    Idle,       // kept open, waiting for the first byte of the next request
    Head,       // taking a request head
    Body,       // taking its body
    Working,    // with a worker, which answers the request
    Queued,     // its reply is a download that waits for a descriptor for its files
    Sending,    // the loop sends the reply as the client takes it
    Producing,  // with a producer, which sends the reply's next pieces
    Lingering,  // write side shut, reading and dropping until the client closes
    Closed,
  };
  enum class Chunk { Size, Data, DataEnd, Trailer };
  // A header line of `head`, by offsets.
  struct Field {
    uint32_t name, nameLen, value, valueLen;
  };
  // Its place in a list of connections in the order of their last
  // progress (see GiveWayOrder).
  struct Links {
    Conn* older = nullptr;
    Conn* newer = nullptr;
    bool listed = false;
  };

  uint64_t id = 0;
  int fd = -1;
  State state = State::Head;
  uint64_t gen = 0;      // which of the timers set for it is current
  int events = -1;       // what the loop watches it for; -1: not watched
  int served = 0;        // requests answered on it
  bool counted = false;  // a request in progress
  // Its request holds a place among those that wait on a backend (until
  // its download, if any, takes it on).
  bool store = false;
  bool wantsFile = false;  // back from a thread: its download waits for a descriptor for its files
  uint64_t held = 0;       // bytes counted against the budget of held bytes
  // On a server with threads for backends: its request's context, which the
  // loop ends once the client has gone or the connection is closed.
  std::optional<base::Context> ctx;
  base::CancelFunc letGo;

  // Among the connections that wait, or (a download) among those that wait
  // for their client to take more (see GiveWayOrder).
  Links waiting, stalled;
  Clock::time_point progress;  // the last byte taken from or by the client
  // Bytes sent on it in all, and of those its client's side had
  // acknowledged when last looked at.
  uint64_t sent = 0, acked = 0;

  std::string in;  // what the client sent and was not yet taken
  size_t pos = 0;  // taken up to here
  size_t start = 0;  // where the request being taken begins
  // While a head arrives: where its current line starts, and how far the
  // search for that line's end has gone.
  size_t lineStart = 0, searched = 0;
  size_t lines = 0;
  // A head counted and dropped (see Framing::DropHead): its bytes so far,
  // and of its current line.
  bool dropping = false;
  uint64_t dropped = 0;
  size_t droppedLine = 0;
  bool droppedCR = false;  // the current line so far is "\r"
  Clock::time_point headDeadline, readDeadline;

  // The request taken.
  std::string head;
  std::vector<Field> fields;
  std::string method, target, version;
  uint64_t request = 0;  // what the head and the request made of it count
  bool closing = false, keepAlive = false, form = false;
  size_t values = 0;
  bool pairOpen = false;  // the form body's last pair so far has a byte

  // Its body.
  bool chunked = false;
  uint64_t left = 0;  // of the declared length or of the current chunk
  uint64_t total = 0;
  Chunk chunk = Chunk::Size;
  std::string line;       // a chunk-size line so far
  size_t lineLength = 0;  // of a trailer line so far
  bool lineEndsInCR = false;
  size_t trailers = 0;
  Pages body;  // a form body

  // The reply.
  std::unique_ptr<Deferred> deferred;  // its handler's rest, still to run
  Output out;
  std::unique_ptr<Download> download;
  bool closeAfter = false;  // the connection ends with this reply
  bool draining = false;    // what the client sends is read and dropped
  bool broken = false;      // a write failed, or the reply could not be made
  bool blocked = false;     // the last send found no room
  bool unsentCapped = false;  // the system holds little of a long body unsent

  std::string_view Name(const Field& f) const { return std::string_view(head).substr(f.name, f.nameLen); }
  std::string_view Value(const Field& f) const { return std::string_view(head).substr(f.value, f.valueLen); }
};

// The event loop's connections, by their ids.
using Conns = std::unordered_map<uint64_t, std::unique_ptr<Conn>>;

}  // namespace http::detail
