// The ingest flow, the store's write path: the capture process's UID-tagged
// records come in over the packet socket (socket.h, reader.h), one task per
// connection hands each packet by its UID to one writer task per mount point
// and writer number, and each writer writes its own PCAP segments and their
// indexes (packetwriter.h, segmentedwriter.h). The try-out receiver
// (tryout.h) runs the same tasks into counting sinks. Builds on the shared
// layers only: base/, metric/, vfs/, index/ and s2/.
// Other flows and the program use receiver.h, socket.h, tryout.h and
// packetwriter.h; servewriters.h, connections.h (the accept and connection
// tasks), writerbackoff.h (a writer's back-off), droplog.h and reader.h are its
// own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/context.h"
#include "base/error.h"
#include "ingest/socket.h"

namespace ingest {

// What the receiver refused, process-wide (also logged and, where the metric
// catalogue has the name, counted there).
struct ReceiverStats {
  std::atomic<uint64_t> records{0};       // records read whole
  std::atomic<uint64_t> written{0};       // records written by the writer tasks
  std::atomic<uint64_t> invalidUIDs{0};   // UID shorter than 6 bytes
  std::atomic<uint64_t> malformed{0};     // packets that do not fit the record
  std::atomic<uint64_t> writerGone{0};    // routed to a writer task that has ended
  std::atomic<uint64_t> unwritable{0};    // given to a writer while it could not write
  std::atomic<uint64_t> notWrittenAtStop{0};  // still held when the stop's bound passed
  std::atomic<uint64_t> lost{0};  // written, then lost with an index that could not be written
};
ReceiverStats& Stats();

// Runs until the context ends, then stops: no new connections (those
// already made are taken), the open ones are read until their end or until
// quiet, and 8 s after the stop began the reading side of every one still
// open is shut; everything read is written, and every segment and index is
// closed. Only records a writer still holds 15 s after the stop began are
// given up, counted in a warning. Returns success; a writer that cannot
// write drops records until it can again, and never ends the run. Fails at
// once when the socket or the writers cannot be set up, and touches nothing
// when another store's socket is live at PKTBind. The registries must be
// filled (RegisterStorage) before.
base::Status StartPacketReceiver(const base::Context& ctx, base::Configuration cfg);
// The same on a socket the caller has already claimed with initSocket, as a
// run does that takes every exclusive resource before it starts anything.
base::Status StartPacketReceiverOn(const base::Context& ctx, base::Configuration cfg,
                                   std::unique_ptr<Listener> claimed);

inline base::Status Receive(const base::Context& ctx, base::Configuration cfg) {
  return StartPacketReceiver(ctx, std::move(cfg));
}

// The "receive" subcommand: the receiver for the whole run; an interrupt or
// terminate signal stops it cleanly.
base::Status ReceiveMain(base::Configuration cfg, std::vector<std::string> args);

}  // namespace ingest
