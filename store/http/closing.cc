// The end of a request and of a connection: lingering after its last
// reply, its close, and its download let go of through the freer.
#include "http/loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http::detail {

void Loop::EndRequest(Conn& c) {
  if (c.counted) busy_--;
  c.counted = false;
  // A place among those that wait on a backend that no download took on.
  if (c.store) files_.PutBackendPlaces(1);
  c.store = false;
  c.ctx.reset();
  c.letGo = {};
  ReleaseRequest(budget_, c);
}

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
  poller_.Watch(c, EPOLLIN);
  if (c.events < 0) return Close(c);
  order_.PutFirst(c);
  timers_.Set(c, Clock::now() + limits_.lingerTimeout);
}

void Loop::Close(Conn& c) {
  if (c.state == Conn::State::Closed) return;
  if (c.state == Conn::State::Queued) files_.StopWaiting();
  // What its request still waits for on a backend is let go.
  c.letGo(base::Error("the connection is closed"));
  const bool cut = c.download && c.download->end == Download::End::Close;
  // A reply cut short tells its provider so, once no producer makes its
  // next piece: the one that does returns the connection to be freed.
  const bool making = c.download && !joined_ && Downloads::Closing(*c.download);
  if (!making) {
    DropDownload(c);
  } else if (c.download->file) {
    files_.Freeing();
  }
  EndRequest(c);
  (void)budget_.Hold(c, 0);
  order_.Remove(c);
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
  if (c.download->file && c.state != Conn::State::Closed) files_.Freeing();
  freer_.Free(std::move(c.download));
}

}  // namespace http::detail
