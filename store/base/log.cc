/*
 * Turns log events into text lines and sends them to one place: the sink if one is set, else
 * standard error. A Logger hands out a LogEvent that starts with the logger's fields; chained
 * calls add to it, and Msg() formats and writes the line. Whether an event is enabled is settled
 * when it is made, so a disabled one collects nothing. The level is atomic, while the sink and the
 * writing share one mutex. A fatal message ends the process, in both the event and the plain form.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/plainlog.h"
#include "base/valuefmt.h"
#include "valuetext/valuetext.h"

namespace base {

namespace {

std::atomic<Level> g_level{Level::Info};
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;

void WriteAll(std::string_view line) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  // The sink runs with g_sink_mu held, so calls to it do not overlap, and it must not log or call
  // SetLogSink() itself: the mutex is not recursive.
  if (g_sink) {
    g_sink(line);
    return;
  }
  // One write per line keeps lines of concurrent tasks apart. A line the
  // standard error cannot take has nowhere else to go.
  (void)WriteFd(STDERR_FILENO, AsBytes(line), "/dev/stderr");
}

std::tm LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Tests byte by byte: anything outside printable ASCII asks for quotes, as do blanks, backslashes
// and quotes. An empty text does not, so such a field prints as a bare "name=".
bool NeedsQuote(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == ' ' || c == '\\' || c == '"') return true;
  }
  return false;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (no
// overlong form, no surrogate, nothing above U+10FFFF), or 0.
size_t UTF8SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Checks the bound before the byte, so a sequence cut off by the end of the text gives 0. The
  // read of b(0) below has no such check: the text must not be empty.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  // Lead bytes 0x80 to 0xc1 fall through to 0: continuation bytes cannot start a sequence, and
  // 0xc0 and 0xc1 could only begin overlong forms.
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xf4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace: return "TRC";
    case Level::Debug: return "DBG";
    case Level::Info: return "INF";
    case Level::Warn: return "WRN";
    case Level::Error: return "ERR";
    case Level::Fatal: return "FTL";
  }
  return "???";
}

void SetLogLevel(Level level) { g_level.store(level); }
Level LogLevel() { return g_level.load(); }

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  g_sink = std::move(sink);
}

// Bytes that are no UTF-8 are escaped like control bytes, so a line stays
// text whatever a record's UID or a request held; well-formed characters
// beyond ASCII are kept, but for the C1 controls.
std::string LogQuote(std::string_view s) {
  if (!NeedsQuote(s)) return std::string(s);
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = UTF8SequenceLength(s.substr(i));
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        i++;
      } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
        i += 2;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    i++;
  }
  out += '"';
  return out;
}

std::string LogCut(std::string_view s) {
  // Counted in bytes: a text of 100 keeps its first 64 and ends in "...(100 bytes)", while one of
  // 64 stays whole.
  constexpr size_t kKept = 64;
  if (s.size() <= kKept) return std::string(s);
  return fmt::format("{}...({} bytes)", s.substr(0, kKept), s.size());
}

std::string FormatLogLine(const std::tm& t, Level level, std::string_view message,
                          const std::optional<std::string>& error,
                          std::vector<LogField> fields) {
  // Twelve-hour clock: hour 0 gives 12 AM, 12 gives 12 PM and 13 gives 1 PM.
  int hour = t.tm_hour % 12;
  if (hour == 0) hour = 12;
  std::string line = fmt::format("{}:{:02d}{} {}", hour, t.tm_min, t.tm_hour < 12 ? "AM" : "PM",
                                 LevelName(level));
  if (!message.empty()) {
    line += ' ';
    line += message;
  }
  if (error) {
    line += " error=";
    line += LogQuote(*error);
  }
  // Fields with equal names keep the order they were added in, the logger's own before the
  // event's. The error stays ahead of them all.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const LogField& a, const LogField& b) { return a.name < b.name; });
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  line += '\n';
  return line;
}

LogEvent::LogEvent(Level level, bool enabled, const std::vector<LogField>* context)
    : level_(level), enabled_(enabled) {
  // A copy, so the event does not depend on the logger's list after this.
  if (enabled_ && context) fields_ = *context;
}

LogEvent::~LogEvent() = default;

LogEvent& LogEvent::Str(std::string_view name, std::string_view value) {
  if (enabled_) fields_.push_back({std::string(name), LogQuote(value)});
  return *this;
}
LogEvent& LogEvent::Int(std::string_view name, int64_t value) {
  if (enabled_) fields_.push_back({std::string(name), std::to_string(value)});
  return *this;
}
LogEvent& LogEvent::Uint(std::string_view name, uint64_t value) {
  if (enabled_) fields_.push_back({std::string(name), std::to_string(value)});
  return *this;
}
LogEvent& LogEvent::Float(std::string_view name, double value) {
  if (enabled_) fields_.push_back({std::string(name), FormatFloat(value)});
  return *this;
}
LogEvent& LogEvent::Bool(std::string_view name, bool value) {
  if (enabled_) fields_.push_back({std::string(name), value ? "true" : "false"});
  return *this;
}
LogEvent& LogEvent::Dur(std::string_view name, std::chrono::nanoseconds value) {
  if (enabled_) fields_.push_back({std::string(name), LogQuote(FormatDuration(value))});
  return *this;
}
LogEvent& LogEvent::Strs(std::string_view name, const std::vector<std::string>& values) {
  if (!enabled_) return *this;
  // Each item is quoted by itself and the brackets are added bare, so the list as a whole does not
  // pass through LogQuote().
  std::string v = "[";
  for (size_t i = 0; i < values.size(); i++) {
    if (i) v += ',';
    v += valuetext::Quote(values[i]);
  }
  v += ']';
  fields_.push_back({std::string(name), v});
  return *this;
}
LogEvent& LogEvent::Err(const base::Error& err) {
  if (enabled_) error_ = err.Message();
  return *this;
}
LogEvent& LogEvent::Err(const std::optional<base::Error>& err) {
  // An empty optional leaves an error set earlier in place; a later error replaces it.
  if (enabled_ && err) error_ = err->Message();
  return *this;
}
LogEvent& LogEvent::Err(const Status& status) {
  if (enabled_ && !status.ok()) error_ = status.error().Message();
  return *this;
}

// Sends the event at most once. An event that never gets here prints nothing, as the destructor
// does no work.
void LogEvent::Msg(std::string_view message) {
  if (sent_) return;
  sent_ = true;
  if (enabled_) WriteAll(FormatLogLine(LocalNow(), level_, message, error_, fields_));
  if (level_ == Level::Fatal) {
    // _Exit() runs no destructors or exit handlers and need not flush streams, so buffered stdout
    // is flushed by hand.
    std::fflush(stdout);
    std::_Exit(1);
  }
}

Logger Logger::With(std::string_view name, std::string_view value) const {
  auto fields = std::make_shared<std::vector<LogField>>();
  // Copies the fields into a new list, so this logger and others that share its list stay as they
  // were.
  if (fields_) *fields = *fields_;
  fields->push_back({std::string(name), LogQuote(value)});
  Logger l;
  l.fields_ = std::move(fields);
  return l;
}

LogEvent Logger::Event(Level level) const {
  // Trace lines are never printed by the store; fatal ones always are.
  bool enabled = level == Level::Fatal || (level != Level::Trace && level >= LogLevel()) ||
                 (level == Level::Trace && LogLevel() == Level::Trace);
  return LogEvent(level, enabled, fields_.get());
}

const Logger& Log() {
  static const Logger root;
  return root;
}

std::string FormatPlainLine(const std::tm& t, std::string_view message) {
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}", t.tm_year + 1900,
                                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, message);
  // A message that brings its own newline at the end gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void PlainPrint(std::string_view message) { WriteAll(FormatPlainLine(LocalNow(), message)); }

void PlainFatal(std::string_view message) {
  PlainPrint(message);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace base
