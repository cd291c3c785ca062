// The local-disk finder's watches: each day directory and mount point is
// watched (inotify), and a lookup first scans again the days whose
// directories changed since their last scans, so that it searches what the
// disk holds as it starts rather than what the last refresh found. Those
// scans run on threads of their own, and a lookup waits for a scan only
// until kChangedDayWait after it began: a day on a disk that stalls is then
// searched as it was, and the lookup is incomplete.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

#include "base/path.h"
#include "retrieval/detail/fsfinder.h"

namespace retrieval {

namespace {

// What changes what a day's scan finds: an index or a sorted copy made
// (renamed into place) or deleted, a marker removed, a file its writer
// closed. Reads, and what happens inside the day's database, tell nothing.
constexpr uint32_t kDayEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A day directory made or deleted on a mount point.
constexpr uint32_t kMountEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

void FSFinder::UnwatchForTest() {
  if (watch_ >= 0) ::close(watch_);
  watch_ = -1;
}

void FSFinder::watchMounts() {
  if (watch_ < 0) return;
  for (const auto& mp : mountpoints_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (std::any_of(mountWatches_.begin(), mountWatches_.end(), [&](const auto& w) { return w.second == mp; })) {
        continue;
      }
    }
    // A mount point not there yet is watched from the refresh that finds it.
    const int wd = ::inotify_add_watch(watch_, mp.c_str(), kMountEvents);
    if (wd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    mountWatches_[wd] = mp;
  }
}

void FSFinder::watchDay(Day& d) {
  if (watch_ < 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (d.wd >= 0) return;
  }
  // Without a watch (the limit of watches reached) the day's changes are
  // found by the refreshes.
  const int wd = ::inotify_add_watch(watch_, d.dir.c_str(), kDayEvents);
  if (wd < 0) {
    logger_.Debug().Err(base::SysError("inotify_add_watch " + d.dir, errno)).Msg("Day directory not watched");
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (d.gone) return;
  d.wd = wd;
  watched_[wd] = d.dir;
}

void FSFinder::drainWatch() {
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(watch_, buf, sizeof buf);
    if (n <= 0) return;  // nothing more (EAGAIN)
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t at = 0; at + sizeof(struct inotify_event) <= static_cast<size_t>(n);) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // Changes were lost: every day is scanned again, the days listed.
        for (auto& d : days_) ++d->changed;
        daysChanged_ = true;
        continue;
      }
      if (auto m = mountWatches_.find(ev->wd); m != mountWatches_.end()) {
        if (ev->mask & IN_IGNORED) {
          mountWatches_.erase(m);
        } else if ((ev->mask & IN_ISDIR) && ev->len > 0 && detail::IsDayName(ev->name)) {
          daysChanged_ = true;
        }
        continue;
      }
      auto w = watched_.find(ev->wd);
      if (w == watched_.end()) continue;
      if (auto d = dayByDir_.find(w->second); d != dayByDir_.end()) {
        ++d->second->changed;
        if (ev->mask & IN_IGNORED) d->second->wd = -1;
      }
      if (ev->mask & IN_IGNORED) watched_.erase(w);
    }
  }
}

std::optional<base::Error> FSFinder::catchUp() {
  if (!refreshed_.load()) return std::nullopt;  // the first refresh, which waits, sees all
  {
    // One reader at a time: a lookup that comes while another reads waits
    // for what that one marks.
    std::lock_guard<std::mutex> w(watchMu_);
    if (watch_ >= 0) drainWatch();
    if (daysChanged_) {
      daysChanged_ = false;
      RefreshResult r;
      if (auto days = updateDays(&r, true); !days.ok()) {
        logger_.Error().Err(days.error()).Msg("Failed to list the days");
      }
    }
  }
  std::vector<std::pair<std::shared_ptr<Day>, uint64_t>> behind;
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (const auto& d : days_) {
      if (d->changed > d->seen) behind.emplace_back(d, d->changed);
    }
    // Looked at side by side: a day whose directory does not answer holds
    // up only its own look.
    for (const auto& [d, changed] : behind) {
      if (!d->scanning && !d->gone) lookLocked(d, lock);
    }
  }
  if (behind.empty()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kChangedDayWait;
  std::optional<base::Error> late;
  for (const auto& [d, changed] : behind) {
    if (bringUpTo(d, changed, deadline) || late) continue;
    late = base::Errorf("the day {} changed, and a look at it has not ended within {} s", d->dir,
                        kChangedDayWait.count());
  }
  return late;
}

bool FSFinder::bringUpTo(const std::shared_ptr<Day>& d, uint64_t changed,
                         std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  while (d->seen < changed && !d->gone) {
    // One under way may have begun after the change (another lookup's).
    if (!d->scanning) lookLocked(d, lock);
    if (!d->scanning) continue;
    // A look that has gone on this long (perhaps begun by another lookup,
    // or by a refresh) is waited for no longer: its disk may have stalled.
    const auto until = std::min(deadline, d->scanSince + kChangedDayWait);
    if (std::chrono::steady_clock::now() >= until) {
      if (std::exchange(d->lateTold, true)) return false;
      lock.unlock();
      logger_.Warn().Str("day", d->dir)
          .Msg("A day that changed does not answer; lookups search it as its last look found it, and are incomplete");
      return false;
    }
    scanDone_.wait_until(lock, until);
  }
  // The thread of the look that ended is let go: this lookup does not
  // return while it still holds the finder.
  if (!d->looking && d->looker.joinable()) d->looker.join();
  return true;
}

void FSFinder::lookLocked(const std::shared_ptr<Day>& d, std::unique_lock<std::mutex>& lock) {
  // The thread of the day's last look has ended that look (no scan is
  // under way) and takes no lock any more: it is let go first.
  if (d->looker.joinable()) d->looker.join();
  beginScanLocked(*d);
  d->looking = true;
  try {
    d->looker = std::thread([self = shared_from_this(), d] {
      self->scanDay(*d);
      {
        std::lock_guard<std::mutex> l(self->mu_);
        d->looking = false;
        endScanLocked(*d);
      }
      self->scanDone_.notify_all();
    });
  } catch (const std::system_error& e) {
    d->looking = false;
    lock.unlock();
    logger_.Warn().Err(base::SysError("pthread_create", e.code().value())).Str("day", d->dir)
        .Msg("A day is looked at on the lookup's own thread");
    scanDay(*d);
    endScan(*d);
    lock.lock();
  }
}

}  // namespace retrieval
