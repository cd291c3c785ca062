/*
 * Finds where a request head ends and writes to a socket without waiting; both report how far they
 * got, so the caller can resume.
 */
#include "health_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace parrystep::health {

void closeConnection(Connection& c) { ::close(c.fd); }

std::size_t headEnd(std::string_view in, std::size_t& from) {
  for (;;) {
    const std::size_t nl = in.find('\n', from);
    if (nl == std::string_view::npos) return std::string_view::npos;
    // With "A\r\n\r\n" and `from` 0, the newline at 2 moves `from` to 3; the one at 4 follows a
    // lone '\r', so 5 is returned.
    const bool empty = nl == from || (nl == from + 1 && in[from] == '\r');
    from = nl + 1;
    if (empty) return from;
  }
}

ssize_t sendNow(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    break;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace parrystep::health
