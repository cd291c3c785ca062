#include "commands.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/context.h"
#include "base/log.h"
#include "base/path.h"
#include "base/valuefmt.h"
#include "dashopt/dashopt.h"
#include "index/registerstorage.h"
#include "ingest/receiver.h"
#include "ingest/socket.h"
#include "http/server.h"
#include "metric/server.h"
#include "retrieval/finder.h"
#include "retrieval/httpapi.h"
#include "retrieval/retrieval.h"
#include "roles.h"
#include "tier/sync.h"
#include "valuetext/valuetext.h"

#ifndef SKERROW_VERSION
#define SKERROW_VERSION ""
#endif

namespace skerrow {

const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {"allinone", "a", AllInOneMain,
       "Start receive, janitor, metrics, and http API in a single process", true},
      {"cat", "c", CatMain, "cat a pcap file, decoding it if necessary"},
      {"http", "h", HTTPMain, "Start HTTP API"},
      {"janitor", "j", JanitorMain, "Start janitor"},
      {"receive", "r", ReceiveMain, "Receive packets from zeek", true},
      {"search", "s", SearchMain, "Search for a UID"},
      {"sync", "sync", SyncMain, "Sync indexes from objectstore"},
      {"upload", "up", UploadMain, "Upload data and indexes to objectstore"},
      {"metrics", "m", MetricsMain, "Start metrics server"},
      {"tryout", "t", TryoutMain, "Run in try-out mode", true},
      {"version", "ver", MyVersion, "Print version information and exit"},
  };
  return table;
}

const std::string& Version() {
  static const std::string v = SKERROW_VERSION;
  return v;
}

namespace {

const Command* Match(const std::vector<Command>& table, const std::string& name) {
  for (const auto& c : table) {
    if (name == c.command || name == c.alias) return &c;
  }
  return nullptr;
}

// The mask the process began with, while HoldStopSignals holds the stop
// signals.
bool stopSignalsHeld = false;
sigset_t firstMask;

void WriteStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<Chosen> determineCommand(const std::vector<Command>& table,
                                       const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  if (const Command* c = Match(table, base::BasePath(argv[0]))) {
    return Chosen{c, std::vector<std::string>(argv.begin() + 1, argv.end())};
  }
  if (argv.size() >= 2) {
    if (const Command* c = Match(table, argv[1])) {
      return Chosen{c, std::vector<std::string>(argv.begin() + 2, argv.end())};
    }
  }
  return std::nullopt;
}

std::string UsageText(const std::string& program, const std::vector<Command>& table) {
  std::string s = fmt::format("Usage: {} [subcommand] [args?]\nsub commands:\n", program);
  for (const auto& c : table) s += fmt::format(" - {} (alias: {}) - {}\n", c.command, c.alias, c.doc);
  return s;
}

Invocation Prepare(const std::vector<Command>& table, const std::vector<std::string>& argv,
                   std::function<void(std::string_view)> parser_output) {
  Invocation inv;
  auto chosen = determineCommand(table, argv);
  if (!chosen) return inv;
  inv.command = chosen->command;

  std::string socket_mode;
  dashopt::FlagSet fs("skerrow");
  fs.SetOutput(parser_output ? parser_output : WriteStderr);
  base::DeclareOptions(fs, &inv.cfg, &inv.debug, &socket_mode);
  if (auto err = fs.Parse(chosen->rest)) {
    inv.parse_failed = true;
    inv.fatal = base::StartupFailure{"", base::Error(err->message)};
    return inv;
  }
  inv.rest = fs.Args();
  inv.fatal = base::DeriveSettings(&inv.cfg, socket_mode);
  return inv;
}

void HoldStopSignals(char** envp) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &stop, &firstMask) == 0) stopSignalsHeld = true;
  if (envp == nullptr) return;

  // The launcher's variable, taken out of the environment in place (environ
  // is this same array), so that no child of the program inherits it.
  static constexpr char kLaunch[] = "SKERROW_LAUNCH=";
  const char* launch = nullptr;
  for (char** e = envp; *e != nullptr; ++e) {
    if (std::strncmp(*e, kLaunch, sizeof kLaunch - 1) == 0) {
      launch = *e + sizeof kLaunch - 1;
      for (char** to = e; *to != nullptr; ++to) to[0] = to[1];
      break;
    }
  }
  if (launch == nullptr) return;
  // <process id>:<mask as 16 hex digits>:<process name>. The launcher ran
  // in this very process, so its process id is this one's; a variable that
  // names another (inherited, or set by hand) is no launcher's, and its
  // mask and name are not taken.
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(launch, launch + std::strlen(launch), pid);
  if (ec != std::errc() || end == launch || *end != ':' || pid != ::getpid()) return;
  launch = end + 1;
  uint64_t mask = 0;
  for (int i = 0; i < 16; ++i) {
    char c = launch[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return;
    mask = mask << 4 | static_cast<uint64_t>(v);
  }
  if (launch[16] != ':') return;
  if (stopSignalsHeld) {
    sigemptyset(&firstMask);
    for (int sig = 1; sig <= 64; ++sig) {
      if (mask >> (sig - 1) & 1) sigaddset(&firstMask, sig);
    }
  }
  // The name the process had before the launcher ran the program (a link's
  // name, say), rather than the program's own file name.
  if (const char* name = launch + 17; *name != '\0') ::prctl(PR_SET_NAME, name, 0, 0, 0);
}

int Run(const std::vector<Command>& table, const std::vector<std::string>& argv) {
  Invocation inv = Prepare(table, argv);
  if (stopSignalsHeld && (inv.command == nullptr || !inv.command->watchesStopSignals)) {
    stopSignalsHeld = false;
    ::sigprocmask(SIG_SETMASK, &firstMask, nullptr);
  }
  if (inv.command == nullptr) {
    // Say what was not taken, rather than leave the listing to explain it.
    if (argv.size() >= 2) {
      const std::string& word = argv[1];
      WriteStderr(fmt::format("unknown subcommand {}{}\n", valuetext::Quote(word),
                              word.rfind('-', 0) == 0 ? " (options come after the subcommand)" : ""));
    }
    WriteStderr(UsageText(argv.empty() ? "" : argv[0], table));
    return 1;
  }
  // The level is set only after parsing, so a parse failure logs at info.
  base::SetLogLevel(inv.debug && !inv.parse_failed ? base::Level::Debug : base::Level::Info);
  if (inv.fatal) {
    base::Log().Fatal().Err(inv.fatal->cause).Msg(inv.fatal->message);
  }
  base::Log().Debug().Msgf("Using mountpoints: {}", base::FormatV(inv.cfg.Mountpoints));
  base::Status s = inv.command->function(inv.cfg, inv.rest);
  if (!s.ok()) base::Log().Fatal().Err(s.error()).Msg("exiting main");
  return 0;
}

base::Status SyncMain(base::Configuration cfg, std::vector<std::string> args) {
  return tier::SyncMain(std::move(cfg), std::move(args));
}
base::Status UploadMain(base::Configuration cfg, std::vector<std::string> args) {
  // The uploader reads each segment's index, so the index kinds must be known.
  indexer::RegisterStorage();
  return tier::UploadMain(std::move(cfg), std::move(args));
}

base::Status CatMain(base::Configuration cfg, std::vector<std::string> args) {
  return retrieval::CatMain(std::move(cfg), std::move(args));
}
base::Status HTTPMain(base::Configuration cfg, std::vector<std::string> args) {
  if (cfg.HTTPBind.empty() || !retrieval::IndexesInBackground(cfg.Finder)) {
    return retrieval::HTTPMain(std::move(cfg), std::move(args));
  }
  // The port first, as a second process on it has always been refused
  // before it touched the root; then the role, before the finder opens a
  // day database or takes an item off the queue.
  auto port = http::BoundPort::Listen(cfg.HTTPBind);
  if (!port.ok()) return base::Wrapf(port.error(), "HTTP server ListenAndServe {}", port.error());
  auto held = TakeRunRoles(cfg, {Role::Indexer});
  if (!held.ok()) return held.error();
  retrieval::ServerSettings settings;
  settings.bound = *port;
  return retrieval::StartHTTPWith(base::Context::Background(), cfg, settings);
}

base::Status ReceiveMain(base::Configuration cfg, std::vector<std::string> args) {
  // A second store on the same socket is told so, as in every mode; then
  // the role, before the socket is replaced or a stale marker removed.
  BASE_RETURN_IF_ERROR(ingest::CheckSocket(cfg));
  auto held = TakeRunRoles(cfg, {Role::Receiver});
  if (!held.ok()) return held.error();
  return ingest::ReceiveMain(std::move(cfg), std::move(args));
}
base::Status SearchMain(base::Configuration cfg, std::vector<std::string> args) {
  return retrieval::SearchMain(std::move(cfg), std::move(args));
}

base::Status MetricsMain(base::Configuration cfg, std::vector<std::string>) {
  // The mode then ends at once with success: say why, and how to change it.
  if (!cfg.PrometheusEnable) {
    base::Log().Info().Msg("Metrics disabled: give -prometheus-enable to serve them on -prometheus-bind");
  }
  return metric::StartMetricsCollection(Version(), base::Context::Background(), std::move(cfg));
}

base::Status MyVersion(base::Configuration, std::vector<std::string>) {
  WriteStderr(fmt::format("version: {}\n", Version()));
  return base::Ok();
}

}  // namespace skerrow
