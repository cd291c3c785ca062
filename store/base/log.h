// The store's structured log: one line per event on standard error,
//   3:04PM INF message error=... name=value ...
// local time on the 12-hour clock, a three-letter level, the message, then
// the fields as name=value with the error first and the rest in name order.
// No colours. Loggers are cheap values; With() derives one that adds a field
// (such as "component") to every line.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal };

// "TRC", "DBG", "INF", "WRN", "ERR", "FTL".
std::string_view LevelName(Level level);

// Process-wide threshold; events below it are not formatted at all.
void SetLogLevel(Level level);
Level LogLevel();

// Where whole lines go (each call gets one line, newline included); an empty
// function restores standard error. For tests.
void SetLogSink(std::function<void(std::string_view)> sink);

struct LogField {
  std::string name;
  std::string value;  // rendered
};

// One line from its parts; exposed so tests can pin the format down.
std::string FormatLogLine(const std::tm& local_time, Level level, std::string_view message,
                          const std::optional<std::string>& error,
                          std::vector<LogField> fields);

// A value as the log shows it: plain when it has no blank, quote, backslash,
// control character or byte above 0x7e, else in double quotes with
// backslash escapes (\", \\, \n, \r, \t, \xNN for other control bytes,
// \u00NN for the C1 controls); a byte that is no part of well-formed UTF-8 is written \xNN, as a
// control byte is, so every line is text.
std::string LogQuote(std::string_view s);

// A value a client chose (a UID, a path, a header), as a log line carries
// it: whole up to 64 bytes; a longer one cut to its first 64 bytes and
// marked "...(<n> bytes)" with its whole length, so a client cannot write
// as much log as it sends.
std::string LogCut(std::string_view s);

class Logger;

// One event being built. Nothing is written until Msg()/Send(); an event
// below the level threshold ignores everything.
class LogEvent {
 public:
  LogEvent(LogEvent&&) = default;
  ~LogEvent();

  LogEvent& Str(std::string_view name, std::string_view value);
  LogEvent& Int(std::string_view name, int64_t value);
  LogEvent& Uint(std::string_view name, uint64_t value);
  LogEvent& Float(std::string_view name, double value);
  LogEvent& Bool(std::string_view name, bool value);
  LogEvent& Dur(std::string_view name, std::chrono::nanoseconds value);
  LogEvent& Strs(std::string_view name, const std::vector<std::string>& values);
  LogEvent& Err(const Error& err);
  LogEvent& Err(const std::optional<Error>& err);
  LogEvent& Err(const Status& status);

  // Writes the line. At fatal level the process then ends with status 1.
  void Msg(std::string_view message);
  template <typename... Args>
  void Msgf(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled_) Msg(fmt::format(f, std::forward<Args>(args)...));
    else Msg("");
  }
  void Send() { Msg(""); }

 private:
  friend class Logger;
  LogEvent(Level level, bool enabled, const std::vector<LogField>* context);
  Level level_;
  bool enabled_;
  bool sent_ = false;
  std::optional<std::string> error_;
  std::vector<LogField> fields_;
};

class Logger {
 public:
  Logger() = default;

  // A logger whose lines all carry the field too.
  Logger With(std::string_view name, std::string_view value) const;

  LogEvent Trace() const { return Event(Level::Trace); }
  LogEvent Debug() const { return Event(Level::Debug); }
  LogEvent Info() const { return Event(Level::Info); }
  LogEvent Warn() const { return Event(Level::Warn); }
  LogEvent Error() const { return Event(Level::Error); }
  // Writes the line in full, then ends the process with status 1.
  LogEvent Fatal() const { return Event(Level::Fatal); }
  LogEvent Event(Level level) const;

 private:
  std::shared_ptr<const std::vector<LogField>> fields_;
};

// The process logger.
const Logger& Log();

}  // namespace base
