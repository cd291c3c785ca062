// The retrieval flow: a UID's packets out of the store. A finder (finder.h)
// finds the segments and runs that hold a UID and streams them as one PCAP:
// the file-system finder (fsfinder.h) reads the local indexes, the
// object-store finder (osfinder.h) the archives of the object-store tier,
// the hybrid finder (hybridfinder.h) chooses between those two, and the
// synthetic finder makes up a stream of the size the UID names; the HTTP API
// and search page (httpapi.h) and the subcommands below serve them. Builds
// on the shared layers (base/, http/, index/, vfs/, notifier/, uidindex/,
// metric/) and on the tier's public headers; pcapstrings.h is its own.
//
// The subcommands that read the store: "http", "search" and "cat".
#pragma once

#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"

namespace retrieval {

// Serves the HTTP API until the process ends.
base::Status HTTPMain(base::Configuration cfg, std::vector<std::string> args);
// Writes the UID's PCAP to standard output.
base::Status SearchMain(base::Configuration cfg, std::vector<std::string> args);
// Writes each segment's decoded bytes to standard output.
base::Status CatMain(base::Configuration cfg, std::vector<std::string> args);

}  // namespace retrieval
