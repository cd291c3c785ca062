/*
 * Chooses index readers and writers through a process-wide table of named factories, and sends
 * indexed locations to the writer of their segment or directory. RegisterIndexKinds fills the
 * table, and GetReader and GetStrategy look factories up in it, so registration has to come first.
 * The segmented writer pairs its open index with a locked "<index>.opened" marker, which is in
 * place before the index is opened and goes after the index is closed. The marker functions test
 * that lock to tell an index being written from one whose writer died. The daily writer takes no
 * marker and keeps one writer open for the current directory.
 */
#include "index/index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "index/binary.h"

namespace indexer {

// The view points into this object's UID field and must not outlive it. A UID that fills the field
// has no NUL, so the scan is bounded by kUIDSize.
std::string_view IndexLocation::UIDText() const {
  size_t n = 0;
  while (n < kUIDSize && UID[n] != 0) ++n;
  return std::string_view(reinterpret_cast<const char*>(UID.data()), n);
}

// The zeroed field supplies the padding. A UID longer than kUIDSize loses its tail, so two that
// differ only there become equal.
UIDField PadUID(std::string_view uid) {
  UIDField f{};
  std::memcpy(f.data(), uid.data(), std::min(uid.size(), kUIDSize));
  return f;
}

namespace {

// `mu` guards `kinds`. Shared pointers let a factory outlive its replacement while a caller still
// holds it.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<IndexerFactory>> kinds;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

void Register(const std::string& name, std::shared_ptr<IndexerFactory> factory) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.kinds[name] = std::move(factory);
}

// Gives null for a name that was not registered; callers have to test for it.
std::shared_ptr<IndexerFactory> Get(const std::string& name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.kinds.find(name);
  return it == r.kinds.end() ? nullptr : it->second;
}

void RegisterIndexKinds() {
  // Registering again would replace factories other tasks may hold.
  static std::once_flag once;
  std::call_once(once, [] {
    Register("binary", std::make_shared<BinaryIndexFactory>());
    Register("dio_binary", std::make_shared<DioBinaryIndexFactory>());
    Register("noop", std::make_shared<NOOPIndexFactory>());
  });
}

base::Result<std::unique_ptr<Reader>> GetReader(const std::string& path) {
  std::vector<std::shared_ptr<IndexerFactory>> accepting;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    // CanRead runs under the registry's lock, so it must not call Register or Get, which take the
    // same non-recursive mutex. The chosen factory opens its reader after the lock is released.
    for (const auto& [name, f] : r.kinds) {
      if (f->CanRead(path)) accepting.push_back(f);
    }
  }
  // Ambiguity is an error rather than first match. Both binary kinds share the extension "index",
  // but the direct-I/O one refuses every path in CanRead, so the two never collide here.
  if (accepting.size() > 1) return base::Errorf("Multiple index factories for: {}", path);
  if (accepting.empty()) return base::Errorf("Unknown index type: {}", path);
  return accepting[0]->GetReader(path);
}

base::Result<std::unique_ptr<Writer>> GetStrategy(const std::string& name, bool directIO,
                                                  int64_t bufferSize) {
  if (name == "segmented") {
    std::string kind = directIO ? "dio_binary" : "binary";
    auto f = Get(kind);
    if (!f) return base::Errorf("Unknown indexer type: {}", kind);
    // The size is set on the shared factory, not on this writer alone: a later call for the same
    // kind changes it for everyone holding that factory.
    f->SetWriterBufSize(bufferSize);
    return std::unique_ptr<Writer>(new SegmentedIndexWriter(f));
  }
  if (name == "daily" || name == "noop") {
    std::string kind = name == "daily" ? "sqlite" : "noop";
    auto f = Get(kind);
    if (!f) return base::Errorf("Unknown indexer type: {}", kind);
    return std::unique_ptr<Writer>(new DailyIndexWriter(f));
  }
  return base::Errorf("Unknown strategy: {}. Expected [segmented, daily]", name);
}

MarkerState GetMarkerState(const std::string& marker) {
  int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file counts as absent. Any other failure to open, such as denied permission,
  // reports Live, so that an index is not taken for abandoned on a guess.
  if (fd < 0) return errno == ENOENT ? MarkerState::Absent : MarkerState::Live;
  // Where locks cannot be tested the marker's existence is all there is to
  // go by, and it counts as held.
  bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return free ? MarkerState::Stale : MarkerState::Live;
}

bool IndexLocked(const std::string& index) {
  int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // The zeroed length makes the query cover the whole file, and F_OFD_GETLK requires the zeroed
  // l_pid. Asking about a read lock reports only a conflicting write lock; without one the kernel
  // sets l_type to F_UNLCK.
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

bool IndexHeld(const std::string& index) {
  return GetMarkerState(index + ".opened") == MarkerState::Live || IndexLocked(index);
}

bool RemoveStaleMarker(const std::string& marker, const std::function<void()>& first) {
  int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // The name may have been given to a new file between open and flock. If the descriptor holds
    // inode 7 but the path now names inode 9, the lock is on a dead file and the new marker must
    // stay.
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(marker.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      // Runs while the exclusive lock is held and the marker still exists, so a writer calling
      // HoldMarker meanwhile is refused.
      if (first) first();
      removed = ::unlink(marker.c_str()) == 0;
    }
  }
  ::close(fd);
  return removed;
}

namespace {

// Makes `marker` with this process's lock on it and gives the locked
// descriptor. The marker is made locked under a temporary name and linked
// into place, so that nobody ever finds it unlocked while its writer lives.
// An existing marker is taken over, left as it is, when no writer holds it.
struct HeldMarker {
  int fd;
  bool made;  // by this call, rather than taken over
};

base::Result<HeldMarker> HoldMarker(const std::string& marker) {
  std::string tmp = marker + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    // Left by a writer that died between making and placing it.
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  }
  if (fd < 0) return base::SysError("open " + tmp, errno);
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  // link() fails with EEXIST instead of replacing a marker. The lock belongs to the open
  // descriptor, so it survives the unlink of the temporary name; errno is saved first because that
  // unlink may change it.
  int linked = ::link(tmp.c_str(), marker.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return HeldMarker{fd, true};
  if (err != EEXIST) {
    // A file system without hard links: made in place instead.
    if (err != EPERM && err != EOPNOTSUPP) {
      ::close(fd);
      return base::SysError("link " + marker, err);
    }
    ::close(fd);
    fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return base::SysError("open " + marker, errno);
    if (fd >= 0) {
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      return HeldMarker{fd, true};
    }
  } else {
    ::close(fd);
  }
  fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::SysError("open " + marker, errno);
  // Only EWOULDBLOCK proves another holder. Where locking fails for another reason, the marker is
  // taken over without a lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return base::Errorf("{} is held by a running writer", marker);
  }
  return HeldMarker{fd, false};
}

}  // namespace

SegmentedIndexWriter::~SegmentedIndexWriter() { (void)Close(); }

void SegmentedIndexWriter::SetBeforeWrite(BeforeWriteFunc fn) {
  beforeWrite_ = std::move(fn);
  if (w_) w_->SetBeforeWrite(beforeWrite_);
  if (next_) next_->SetBeforeWrite(beforeWrite_);
}

base::Status SegmentedIndexWriter::AddUID(std::string_view uid, const Location& location) {
  return AddRun(uid, location, 0);
}

base::Status SegmentedIndexWriter::AddRun(std::string_view uid, const Location& location,
                                          uint64_t records) {
  // A location that names no segment or no bytes has nothing to index; it
  // must not open (or create) an index.
  if (location.Filename.empty() || location.Length <= 0) return base::Ok();
  // `w_` is tested too: after a failed Open `cur_` already names the segment, and the next run for
  // it has to try again.
  if (location.Filename == cur_ && w_) return w_->AddRun(uid, location, records);
  if (w_) {
    // A failed close of the previous segment is logged and does not stop the new run; CloseIndex
    // has already counted the records that were lost.
    base::Status s = CloseIndex(true);
    if (!s.ok()) base::Log().Error().Err(s).Str("file", cur_).Msg("error closing index");
  }
  cur_ = location.Filename;
  if (next_ && nextCur_ == cur_) {
    w_ = std::move(next_);
    // Ownership of the descriptor moves along with the writer; leaving it in `nextMarker_` would
    // let it be closed twice.
    marker_ = std::exchange(nextMarker_, -1);
    nextCur_.clear();
  } else if (base::Status s = Open(cur_, &w_, &marker_); !s.ok()) {
    return base::Wrap(s.error(), "Error adding UID");
  }
  return w_->AddRun(uid, location, records);
}

base::Status SegmentedIndexWriter::Reserve(const std::string& segment, uint64_t runs) {
  if (segment.empty()) return base::Ok();
  if (w_ && segment == cur_) return w_->Reserve(segment, runs);
  // At most one segment is reserved ahead. Reserving B after A drops A's writer and files, while
  // repeating A reuses its open writer.
  if (!next_ || nextCur_ != segment) {
    DropNext();
    if (base::Status s = Open(segment, &next_, &nextMarker_); !s.ok()) {
      return base::Wrap(s.error(), "Error adding UID");
    }
    nextCur_ = segment;
  }
  return next_->Reserve(segment, runs);
}

void SegmentedIndexWriter::DropNext() {
  if (!next_) return;
  (void)next_->Close();
  next_.reset();
  // The index goes before its marker, and the marker before its lock, so the index is not seen
  // unmarked on the way out.
  std::string index = IndexPath(nextCur_);
  ::unlink(index.c_str());
  ::unlink((index + ".opened").c_str());
  if (nextMarker_ >= 0) ::close(nextMarker_);
  nextMarker_ = -1;
  nextCur_.clear();
}

base::Status SegmentedIndexWriter::Open(const std::string& segment, std::unique_ptr<Writer>* out,
                                        int* markerFd) {
  std::string index = IndexPath(segment);
  std::string marker = index + ".opened";
  // The marker comes first: a reader must never see an index that is being
  // written without its marker.
  auto held = HoldMarker(marker);
  if (!held.ok()) return held.error();
  auto w = factory_->GetWriter(index);
  if (!w.ok()) {
    // A marker that was taken over stays in place. Closing the descriptor releases its lock, so it
    // reads as stale again.
    if (held->made) ::unlink(marker.c_str());
    ::close(held->fd);
    return w.error();
  }
  *markerFd = held->fd;
  *out = std::move(*w);
  if (beforeWrite_) (*out)->SetBeforeWrite(beforeWrite_);
  return base::Ok();
}

// Reading resets: the count and the segment names are cleared, even when `segments` is null. Names
// are appended to what the caller's vector already holds.
uint64_t SegmentedIndexWriter::TakeUnwritten(std::vector<std::string>* segments) {
  if (segments) segments->insert(segments->end(), cutShort_.begin(), cutShort_.end());
  cutShort_.clear();
  return std::exchange(unwritten_, 0);
}

base::Status SegmentedIndexWriter::Flush() { return w_ ? w_->Flush() : base::Ok(); }

base::Status SegmentedIndexWriter::Close() {
  DropNext();
  return CloseIndex(true);
}

base::Status SegmentedIndexWriter::CloseWithoutBuffered() {
  DropNext();
  return CloseIndex(false);
}

base::Status SegmentedIndexWriter::CloseIndex(bool buffered) {
  if (!w_) return base::Ok();
  base::Log().Debug().Str("file", cur_).Msg("Closing index");
  base::Status s = buffered ? w_->Close() : w_->CloseWithoutBuffered();
  // Asked after the close, when the writer knows which records did not reach the file, and before
  // the reset destroys it.
  if (uint64_t n = w_->TakeUnwritten(); n > 0) {
    unwritten_ += n;
    cutShort_.push_back(cur_);
  }
  w_.reset();
  // Removed before the lock goes, so the marker is never seen unlocked.
  ::unlink((IndexPath() + ".opened").c_str());
  if (marker_ >= 0) ::close(marker_);
  marker_ = -1;
  return s;
}

DailyIndexWriter::~DailyIndexWriter() { (void)Close(); }

base::Status DailyIndexWriter::AddUID(std::string_view uid, const Location& location) {
  if (location.Filename.empty() || location.Length <= 0) return base::Ok();
  std::string dir = base::DirPath(location.Filename);
  // Segments in one directory share a writer; a location from another directory closes it and
  // opens that directory's "day" index. Returning to an earlier directory opens its file again.
  if (dir != cur_ || !w_) {
    if (w_) {
      base::Status s = Close();
      if (!s.ok()) base::Log().Error().Err(s).Str("file", cur_).Msg("error closing index");
    }
    cur_ = dir;
    auto w = factory_->GetWriter(base::JoinPaths(cur_, "day." + factory_->Extension()));
    if (!w.ok()) return base::Wrap(w.error(), "Error adding UID");
    w_ = std::move(*w);
  }
  return w_->AddUID(uid, location);
}

base::Status DailyIndexWriter::Flush() { return w_ ? w_->Flush() : base::Ok(); }

base::Status DailyIndexWriter::Close() {
  if (!w_) return base::Ok();
  base::Log().Debug().Str("file", cur_).Msg("Closing index");
  base::Status s = w_->Close();
  // Dropped even if the close failed, so a second Close, including the destructor's, does nothing.
  w_.reset();
  return s;
}

}  // namespace indexer
