// The end of a connection: lingering after its last reply, its close, and
// its download let go of through the freer.
#include "http/loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http::detail {

// Shuts the write side (the client sees the end of the last reply) and
// reads what the client still sends until it closes, or for a moment.
void Loop::Linger(Conn& c, bool shut) {
  if (shut) ::shutdown(c.fd, SHUT_WR);
  EndRequest(c);
  budget_.Drop(c.in);
  c.pos = 0;
  c.out.Clear();
  (void)budget_.Hold(c, 0);
  c.state = Conn::State::Lingering;
  c.draining = true;
  Watch(c, EPOLLIN);
  if (c.events < 0) return Close(c);
  PutFirstToGiveWay(c);
  SetTimer(c, Clock::now() + limits_.lingerTimeout);
}

void Loop::Close(Conn& c) {
  if (c.state == Conn::State::Closed) return;
  Unqueue(c);
  // What its request still waits for on a backend is let go.
  c.letGo(base::Error("the connection is closed"));
  const bool cut = c.download && c.download->end == Download::End::Close;
  // A reply cut short tells its provider so, once no producer makes its
  // next piece: the one that does returns the connection to be freed.
  bool making = false;
  if (c.download && !joined_) {
    std::lock_guard<std::mutex> lock(c.download->mu);
    making = c.download->making;
    c.download->closed = making;
  }
  if (!making) {
    DropDownload(c);
  } else if (c.download->file) {
    freeing_++;
  }
  EndRequest(c);
  (void)budget_.Hold(c, 0);
  Unlist(c);
  if (cut) {
    // A reply that only its close ends is cut here: a reset, so that its
    // client cannot take it for a whole one.
    linger reset{1, 0};
    (void)::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(c.fd);  // also takes it out of the epoll set
  desc_.PutConnection();
  c.events = -1;
  c.state = Conn::State::Closed;
  c.gen++;
  auto it = conns_.find(c.id);
  if (it != conns_.end()) {
    if (making) {
      ending_.emplace(&c, std::move(it->second));
    } else {
      closed_.push_back(std::move(it->second));
    }
    conns_.erase(it);
  }
}

// The download is over: the freer closes its body's files, tells its
// provider how it ended and frees its pieces.
void Loop::DropDownload(Conn& c) {
  if (!c.download) return;
  // Counted as on its way back when its connection closed.
  if (c.download->file && c.state != Conn::State::Closed) freeing_++;
  freer_.Free(std::move(c.download));
}

}  // namespace http::detail
