// The program's entry: the subcommand table, choosing the subcommand from
// the program name or the first argument, parsing the options into one
// Configuration, the derived settings, and the exit status.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"

namespace skerrow {

// A subcommand's entry: its own copy of the configuration and the arguments
// left after the options.
using CommandFunc = base::Status (*)(base::Configuration cfg, std::vector<std::string> args);

struct Command {
  std::string command;
  std::string alias;
  CommandFunc function;
  std::string doc;
  // Takes SIGINT and SIGTERM as its stop (see HoldStopSignals).
  bool watchesStopSignals = false;
};

// The eleven subcommands in their stored order.
const std::vector<Command>& Commands();

// The version string fixed at build time (empty when the build sets none).
const std::string& Version();

struct Chosen {
  const Command* command;
  std::vector<std::string> rest;  // the arguments after the subcommand
};

// The row named by the program's base name, else by the first argument.
std::optional<Chosen> determineCommand(const std::vector<Command>& table,
                                       const std::vector<std::string>& argv);

// "Usage: <program> [subcommand] [args?]", "sub commands:", one line per row.
std::string UsageText(const std::string& program, const std::vector<Command>& table);

// Everything start-up decides before the subcommand runs.
struct Invocation {
  const Command* command = nullptr;  // nullptr: print the usage, status 1
  base::Configuration cfg;
  std::vector<std::string> rest;
  bool debug = false;
  bool parse_failed = false;  // the option parser refused the arguments
  // Set when start-up must end at fatal level: the line's message and error.
  std::optional<base::StartupFailure> fatal;
};

// Chooses, parses and derives. The option parser's own messages and listing
// go to `parser_output` (standard error when empty).
Invocation Prepare(const std::vector<Command>& table, const std::vector<std::string>& argv,
                   std::function<void(std::string_view)> parser_output = {});

// Blocks SIGINT and SIGTERM, keeping the mask the process was started with.
// The program calls it before anything else of it runs (main.cc), so that a
// stop signal that comes while it starts waits: a subcommand that watches
// for them takes it as it takes any stop, and for the others Run gives the
// process its first mask back, so the signal acts as it always does.
// Started by the skerrow launcher (launcher.c), which blocked them first,
// the process began with the mask and the name that the launcher's
// SKERROW_LAUNCH in `envp` gives: those are kept instead, and the variable
// is removed from `envp`.
void HoldStopSignals(char** envp);

// The whole program: the exit status (fatal failures end the process).
int Run(const std::vector<Command>& table, const std::vector<std::string>& argv);

// The subcommands.
base::Status AllInOneMain(base::Configuration cfg, std::vector<std::string> args);
base::Status CatMain(base::Configuration cfg, std::vector<std::string> args);
base::Status HTTPMain(base::Configuration cfg, std::vector<std::string> args);
base::Status JanitorMain(base::Configuration cfg, std::vector<std::string> args);
base::Status ReceiveMain(base::Configuration cfg, std::vector<std::string> args);
base::Status SearchMain(base::Configuration cfg, std::vector<std::string> args);
base::Status SyncMain(base::Configuration cfg, std::vector<std::string> args);
base::Status UploadMain(base::Configuration cfg, std::vector<std::string> args);
base::Status MetricsMain(base::Configuration cfg, std::vector<std::string> args);
base::Status TryoutMain(base::Configuration cfg, std::vector<std::string> args);
base::Status MyVersion(base::Configuration cfg, std::vector<std::string> args);

}  // namespace skerrow
