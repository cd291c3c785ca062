// Sending all of a buffer on a connected stream socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace base {

// Sends all of `data` on `fd`, going on after an interrupted or partial
// send. False when a send fails, with errno saying why; a peer that has
// gone fails the send (EPIPE) rather than ending the process.
inline bool SendAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace base
