// The command line of parrystep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parrystep {

struct Options {
  std::string ifs;
  bool debug = false;
  int64_t concurrency = 100;
  bool health = false;
  std::string healthPort = "80";
};

struct ParsedOptions {
  Options options;
  // Set when the program must end now: 0 after a help request, 2 after a
  // malformed option, 1 without interfaces. The messages have been printed.
  std::optional<int> exitStatus;
};

// Parses `args` (without the program name) in the one-dash option syntax of
// dashopt.h; `program` names the usage header. Messages go to standard error.
ParsedOptions parseOptions(const std::string& program, const std::vector<std::string>& args);

}  // namespace parrystep
