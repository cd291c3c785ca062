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
