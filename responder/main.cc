// parrystep: sends GENEVE packets back out of the interface they came in on.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "capture.h"
#include "channel.h"
#include "health.h"
#include "logger.h"
#include "options.h"

namespace parrystep {
namespace {

// Waits for SIGTERM or SIGINT (blocked in every thread, so only this one
// takes them) and calls `stop`. A later signal is the same stop: it stays
// blocked and pending, so the shutdown under way runs to its end (a
// supervisor such as `timeout` often signals the process and its group
// both).
void interruptHandler(sigset_t signals, std::stop_source stop) {
  int sig = 0;
  sigwait(&signals, &sig);
  printLine("Shutting down...");
  stop.request_stop();
}

// Every client the health check has waiting holds a descriptor: the soft
// open-files limit services are usually started with (1024) would leave
// room for a small crowd only, where the hard one allows far more.
void raiseOpenFilesLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &r);
  }
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedOptions parsed = parseOptions(argc > 0 ? argv[0] : "parrystep", args);
  if (parsed.exitStatus) return *parsed.exitStatus;
  const Options opts = parsed.options;
  raiseOpenFilesLimit();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::stop_source stop;
  Rendezvous<PacketWrapper> handover;
  initResponse init = initHandlesAndChannels(parseZeekInterfaces(opts.ifs));

  std::vector<std::jthread> tasks;
  std::unique_ptr<HealthServer> health;
  try {
    for (std::size_t i = 0; i < init.handles.size(); ++i) {
      tasks.emplace_back(linkChannels, stop.get_token(), static_cast<uint8_t>(i),
                         std::ref(*init.channels[i]), std::ref(handover));
    }
    for (int64_t i = 0; i < opts.concurrency; ++i) {
      tasks.emplace_back(pktHandler, stop.get_token(), std::cref(init.handles),
                         std::ref(handover), opts.debug);
    }
  } catch (const std::system_error& e) {
    fatal(fmt::format("Failed to start packet handling tasks: {}", e.what()));
  }
  if (opts.health) health = launchHealthCheckServer(opts.healthPort, opts.debug);
  std::thread(interruptHandler, signals, stop).detach();

  for (auto& t : tasks) t.join();
  if (opts.debug) {
    for (const auto& line : captureStatistics(init)) printLine(line);
    printLine("All routines exited");
  }
  // Closing the health check's connections waits for none of them; its
  // task's last line ("Shutdown health check listener...", with -debug) so
  // comes at every stop, before the process ends.
  if (health) health->shutdown();
  // The capture readers may still be blocked in libpcap; the handles go with
  // the process.
  exitProcess(1);
}

}  // namespace
}  // namespace parrystep

int main(int argc, char** argv) { return parrystep::run(argc, argv); }
