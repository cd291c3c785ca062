/*
 * Keeps a queue as files in one directory: adding writes a file named by the current time and a
 * counter, reading lists the names in order and loads each finished file, and removing unlinks
 * one. Memory holds only the last time and counter, so the directory is the queue's whole content
 * and other processes can work on it. Reading does not consume an item; it is returned again until
 * it is removed.
 */
#include "notifier/notifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/atomicfile.h"
#include "base/dirlist.h"
#include "base/files.h"
#include "base/path.h"

namespace notifier {

namespace {

// Each missing directory is made 0755, less the umask: the queue is read by
// other processes but written only by the store's own user.
constexpr mode_t kQueueDirMode = 0755;

// Wall clock time has an epoch shared by all processes; a steady clock's start is unspecified, so
// its values would not sort across restarts.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Notifier::Notifier(std::string base, base::Logger logger)
    : base_(std::move(base)), logger_(std::move(logger)) {
  (void)base::MkdirAll(base_, kQueueDirMode);
}

std::unique_ptr<Notifier> New(const std::string& base, base::Logger logger) {
  return std::make_unique<Notifier>(base, std::move(logger));
}

// Compares `now` with the previous call's time only: times 5, 5, 6 give 5_00, 5_01, 6_00. The lock
// spans the comparison and the update, so threads sharing one Notifier cannot both take the same
// counter value.
std::string Notifier::nextKey(int64_t now) {
  std::lock_guard<std::mutex> lock(m_);
  if (now == last_) {
    ++counter_;
  } else {
    counter_ = 0;
  }
  last_ = now;
  return fmt::format("{}_{:02d}", now, counter_);
}

std::string NextKeyFor(Notifier& n, int64_t now) { return n.nextKey(now); }

base::Status Notifier::Add(const std::string& data) {
  // Repeated for each item, so a directory deleted since construction comes back, and a failure
  // the constructor dropped is reported.
  BASE_RETURN_IF_ERROR(base::MkdirAll(base_, kQueueDirMode));
  return create(Item{nextKey(NowNanos()), data});
}

base::Status Notifier::create(const Item& item) const {
  logger_.Trace().Str("key", item.Key).Str("data", item.Data).Msg("touching notification file");
  // The suffix must stay the one Get skips, or a half-written file could be returned as an item.
  return base::WriteFileAtomic(base::JoinPaths(base_, item.Key), item.Data, 0644, ".tmp");
}

base::Result<Item> Notifier::decode(const std::string& name) const {
  std::string path = base::JoinPaths(base_, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return base::SysError("open " + path, err);
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::SysError("read " + path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Item{name, std::move(data)};
}

base::Result<std::vector<Item>> Notifier::Get() const {
  // Name order is age order as long as the nanosecond counts have the same number of digits.
  auto names = base::ListDirSorted(base_);
  if (!names.ok()) return names.error();
  std::vector<Item> items;
  for (const auto& name : *names) {
    if (name.ends_with(".tmp")) continue;
    auto item = decode(name);
    if (!item.ok()) {
      // One unreadable entry costs a log line, not the whole result.
      logger_.Error().Err(item.error()).Str("path", name).Msg(
          "invalid base64 encoded notification key");
      continue;
    }
    items.push_back(std::move(*item));
  }
  return items;
}

base::Status Notifier::Remove(const Item& item) const {
  std::string path = base::JoinPaths(base_, item.Key);
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    return base::SysError("remove " + path, err);
  }
  return base::Ok();
}

base::Result<int64_t> Notifier::Size() const {
  auto names = base::ListDirSorted(base_);
  if (!names.ok()) return names.error();
  return static_cast<int64_t>(names->size());
}

}  // namespace notifier
