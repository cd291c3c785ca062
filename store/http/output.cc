/*
 * Writes a connection's head, body piece and tail with gathered sends that never wait, moving the
 * output's offsets so that a blocked send resumes where it stopped. The bytes sent add up in
 * `c.sent`; taking from it what the kernel still queues tells how much the client has
 * acknowledged.
 */
#include "http/output.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace http::detail {

namespace {

// What the system holds unsent of a long reply at most.
constexpr size_t kUnsentMax = 128 << 10;

}  // namespace

void Output::Clear() {
  // A refusal or a reply's head is small; a large one (a small reply's
  // body goes out with its head) is let go.
  if (head.capacity() > 4096) {
    // While `spent` has no heap buffer it takes the large one, which is then not freed here;
    // otherwise the swap below frees it at once.
    if (spent.capacity() == std::string().capacity()) {
      spent.swap(head);
      spent.clear();
    }
    std::string().swap(head);
  }
  head.clear();
  tail.clear();
  headAt = tailAt = 0;
  piece = nullptr;
  pieceLeft = 0;
}

Sent TrySend(Conn& c, size_t* moved) {
  Output& o = c.out;
  *moved = 0;
  while (!o.Empty()) {
    iovec v[3];
    int n = 0;
    if (o.headAt < o.head.size()) v[n++] = {o.head.data() + o.headAt, o.head.size() - o.headAt};
    if (o.pieceLeft > 0) v[n++] = {const_cast<uint8_t*>(o.piece), o.pieceLeft};
    if (o.tailAt < o.tail.size()) v[n++] = {o.tail.data() + o.tailAt, o.tail.size() - o.tailAt};
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(n);
    ssize_t sent = ::sendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      auto left = static_cast<size_t>(sent);
      *moved += left;
      // The count is spent in the order of the vector: with 200 bytes of head and 1000 of piece
      // left, 700 sent finish the head and take 500 of the piece.
      size_t take = std::min(left, o.head.size() - o.headAt);
      o.headAt += take;
      left -= take;
      take = std::min(left, o.pieceLeft);
      o.piece += take;
      o.pieceLeft -= take;
      left -= take;
      o.tailAt += left;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    c.sent += *moved;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::Blocked;
    return Sent::Failed;
  }
  c.sent += *moved;
  o.Clear();
  return Sent::All;
}

void CapUnsent(Conn& c) {
  int unsent = static_cast<int>(kUnsentMax);
  c.unsentCapped = ::setsockopt(c.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent) == 0;
}

void UncapUnsent(Conn& c) {
  if (!c.unsentCapped) return;
  // Zero puts the socket back on the system-wide setting.
  int system = 0;
  (void)::setsockopt(c.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &system, sizeof system);
  c.unsentCapped = false;
}

bool ClientTookMore(Conn& c) {
  int queued = 0;
  if (::ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  // With 5000 sent and 2000 queued, 3000 are acknowledged; the minimum keeps the subtraction from
  // wrapping.
  uint64_t acked = c.sent - std::min<uint64_t>(c.sent, static_cast<uint64_t>(queued));
  if (acked <= c.acked) return false;
  c.acked = acked;
  return true;
}

}  // namespace http::detail
