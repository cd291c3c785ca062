// The packet socket: a UNIX stream socket at PKTBind whose permission bits
// and group come from the configuration, so only the capture process's user
// or group can write records to it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/context.h"
#include "base/error.h"

namespace ingest {

class Listener {
 public:
  Listener(int fd, std::string path, dev_t dev, ino_t ino);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection's descriptor. Fails with kind Closed once Close()
  // was called or the context ended, and with the accept error otherwise.
  base::Result<int> Accept(const base::Context& ctx);
  // Closes the socket and removes its file, unless another process has put
  // its own socket there meanwhile. Wakes a blocked Accept.
  void Close();
  // Removes the socket's file (as Close does), so that nobody can connect
  // any more, and accepts every connection already made: their senders may
  // have sent all they had. Gives their descriptors.
  std::vector<int> TakeQueued();
  const std::string& Path() const { return path_; }

 private:
  int fd_;
  int wake_;  // eventfd that ends a blocked Accept
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  // Removes the socket's file if it is still this socket's.
  void Unlink();

  std::atomic<bool> closed_{false};
  std::atomic<bool> unlinked_{false};
};

// Fails when a socket at `path` accepts connections: another store is
// running there. A socket nobody listens on, or no socket, is no failure.
base::Status CheckSocketFree(const std::string& path);

// What a run checks before it takes anything: the socket's group must name
// a group, and no running store may accept on the socket's path.
base::Status CheckSocket(const base::Configuration& cfg);

// Prepares and opens the socket at PKTBind. A stale socket there (one that
// nobody accepts on) is replaced; a live one, or any other kind of file,
// makes the start fail and is left alone.
base::Result<std::unique_ptr<Listener>> initSocket(const base::Configuration& cfg);

}  // namespace ingest
