#include "base/rolelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"

namespace base {

namespace {

// Record locks belong to the process, and closing any descriptor of a file
// lets go of every lock the process has on it. So the lock files this
// process holds are kept here, and no descriptor of one of them is ever
// opened and closed again while it is held; the mutex also makes takers in
// one process take turns.
std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::pair<dev_t, ino_t>, std::string>& Registry() {
  static std::map<std::pair<dev_t, ino_t>, std::string> held;
  return held;
}

bool NoRecordLocks(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS; }

struct flock WholeFile(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;
  return l;
}

// The holder of the write lock on `fd`'s file: 0 when there is none, -1
// when the system does not show its pid (another pid namespace, a remote
// host).
pid_t HolderOf(int fd) {
  struct flock l = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &l) != 0) return 0;
  if (l.l_type == F_UNLCK) return 0;
  return l.l_pid > 0 ? l.l_pid : -1;
}

// The pid the holder wrote into its lock file, when it did.
std::optional<pid_t> WrittenPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || p == buf || pid <= 0) return std::nullopt;
  return pid;
}

Error HeldError(const RoleFile& want, const std::string& path, pid_t pid, int fd) {
  if (pid < 0 && fd >= 0) {
    if (auto written = WrittenPid(fd)) pid = *written;
  }
  if (pid > 0) {
    return Errorf("{} is in use by a running {} (pid {} holds {}); not starting another", want.dir,
                  want.role, pid, path);
  }
  return Errorf("{} is in use by a running {} (another process holds {}); not starting another", want.dir,
                want.role, path);
}

}  // namespace

class RoleTaker {
 public:
  RoleTaker(const std::vector<RoleFile>& files, size_t* failed) : files_(files), failed_(failed) {}

  Result<std::unique_ptr<HeldRoles>> Take() {
    std::lock_guard<std::mutex> lock(RegistryMu());
    for (size_t i = 0; i < files_.size(); ++i) {
      if (auto e = Probe(files_[i]); e) return Fail(i, *e);
    }
    auto held = std::make_unique<HeldRoles>();
    for (size_t i = 0; i < files_.size(); ++i) {
      if (auto e = Lock(files_[i], *held); e) {
        Release(*held);
        return Fail(i, *e);
      }
    }
    const std::string pid = fmt::format("{}\n", ::getpid());
    for (const auto& h : held->held_) {
      // Over the old text, then cut to length: an existing file needs no
      // new block, so this works on a full disk too. The lock is what
      // counts; the text is for the operator.
      if (::pwrite(h.fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) {
        (void)::ftruncate(h.fd, static_cast<off_t>(pid.size()));
      }
    }
    return held;
  }

 private:
  Error Fail(size_t i, Error e) {
    if (failed_) *failed_ = i;
    return e;
  }

  static std::string PathOf(const RoleFile& s) { return JoinPaths(s.dir, s.file); }

  // A role already held, found without making or writing anything.
  std::optional<Error> Probe(const RoleFile& want) {
    std::string path = PathOf(want);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // nobody has taken it yet
    if (Registry().count({st.st_dev, st.st_ino})) return HeldError(want, path, ::getpid(), -1);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;  // the taking says why
    pid_t holder = HolderOf(fd);
    std::optional<Error> e;
    if (holder != 0) e = HeldError(want, path, holder, fd);
    ::close(fd);
    return e;
  }

  std::optional<Error> Lock(const RoleFile& want, HeldRoles& held) {
    std::string path = PathOf(want);
    if (Status s = MkdirAll(want.dir); !s.ok()) return Wrapf(s.error(), "take the {} role", want.role);
    for (int attempt = 0;; ++attempt) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && Registry().count({st.st_dev, st.st_ino})) {
        // The same directory twice (a mount point linked to another one):
        // taken already by this call, since Probe found it free.
        return std::nullopt;
      }
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return Wrapf(SysError("open " + path, errno), "take the {} role", want.role);
      if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Wrapf(SysError("stat " + path, err), "take the {} role", want.role);
      }
      if (Registry().count({st.st_dev, st.st_ino})) {
        // Renamed onto a held file just now: closing this descriptor would
        // let go of that lock, so it stays open.
        return HeldError(want, path, ::getpid(), -1);
      }
      struct flock l = WholeFile(F_WRLCK);
      if (::fcntl(fd, F_SETLK, &l) != 0) {
        int err = errno;
        if (NoRecordLocks(err)) {
          Log().Warn().Str("file", path).Err(SysError("lock", err)).Msg(
              "Role lock not supported here; not guarded against a second process");
          Keep(held, fd, st, path);
          return std::nullopt;
        }
        std::optional<Error> e;
        if (err == EACCES || err == EAGAIN) {
          e = HeldError(want, path, HolderOf(fd), fd);
        } else {
          e = Wrapf(SysError("lock " + path, err), "take the {} role", want.role);
        }
        ::close(fd);
        return e;
      }
      // Locked: but it counts only if the name still leads to it (an
      // operator may have removed the file meanwhile).
      struct stat named {};
      if (::stat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
        Keep(held, fd, st, path);
        return std::nullopt;
      }
      ::close(fd);
      if (attempt >= 3) return Errorf("take the {} role: {} keeps being replaced", want.role, path);
    }
  }

  static void Keep(HeldRoles& held, int fd, const struct stat& st, const std::string& path) {
    held.held_.push_back({fd, st.st_dev, st.st_ino});
    held.paths_.push_back(path);
    Registry()[{st.st_dev, st.st_ino}] = path;
  }

  // Also what a HeldRoles does when it ends; the caller holds the mutex.
 public:
  static void Release(HeldRoles& held) {
    for (const auto& h : held.held_) {
      Registry().erase({h.dev, h.ino});
      ::close(h.fd);
    }
    held.held_.clear();
    held.paths_.clear();
  }

 private:
  const std::vector<RoleFile>& files_;
  size_t* failed_;
};

HeldRoles::~HeldRoles() {
  if (held_.empty()) return;  // also what a failed take leaves, under the lock
  std::lock_guard<std::mutex> lock(RegistryMu());
  RoleTaker::Release(*this);
}

Result<std::unique_ptr<HeldRoles>> TakeRoles(const std::vector<RoleFile>& files, size_t* failed) {
  return RoleTaker(files, failed).Take();
}

pid_t RoleHolder(const std::string& path) {
  std::lock_guard<std::mutex> lock(RegistryMu());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (Registry().count({st.st_dev, st.st_ino})) return ::getpid();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  pid_t pid = HolderOf(fd);
  ::close(fd);
  return pid;
}

}  // namespace base
