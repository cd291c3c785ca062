/*
 * Puts whole lines on the standard streams under one shared mutex, and ends the process with _exit
 * once both streams are flushed.
 */
#include "logger.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace parrystep {
namespace {
std::mutex& outMu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void printLine(std::string_view text) {
  std::lock_guard lk(outMu());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void fatal(std::string_view msg) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  {
    std::lock_guard lk(outMu());
    // The precision bounds how much of msg is read, since a string_view need not end in a null
    // byte.
    std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(msg.size()), msg.data());
  }
  exitProcess(1);
}

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace parrystep
