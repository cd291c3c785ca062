// The receiver's machinery shared by the real and the try-out receiver: the
// accept task, one task per connection with the dispatch by UID, and one
// writer task per writer, all running until the context ends or every
// writer task has ended.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/config.h"
#include "base/context.h"
#include "base/log.h"
#include "ingest/packetwriter.h"
#include "ingest/socket.h"

namespace ingest {

// Serves `listener` into `writers` and returns once every writer task has
// ended; `writersEnded` runs then, before the socket is closed and the
// connections are ended.
void ServeWriters(const base::Context& ctx, const base::Logger& log, Listener& listener,
                  std::vector<std::unique_ptr<PacketWriter>>& writers, const base::Configuration& cfg,
                  const std::function<void()>& writersEnded);

}  // namespace ingest
