#include "ingest/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/path.h"

namespace ingest {

Listener::Listener(int fd, std::string path, dev_t dev, ino_t ino)
    : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), path_(std::move(path)), dev_(dev), ino_(ino) {}

Listener::~Listener() {
  Close();
  ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void Listener::Unlink() {
  if (unlinked_.exchange(true)) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  Unlink();
  ::shutdown(fd_, SHUT_RDWR);
}

std::vector<int> Listener::TakeQueued() {
  std::vector<int> out;
  if (closed_) return out;
  Unlink();
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (p.revents & POLLIN) == 0) break;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    out.push_back(c);
  }
  return out;
}

base::Result<int> Listener::Accept(const base::Context& ctx) {
  std::stop_callback wake(ctx.StopToken(), [this] {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  });
  for (;;) {
    if (closed_ || ctx.Done()) return base::Error("the packet socket is closed", base::ErrorKind::Closed);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("poll", errno);
    }
    if (fds[1].revents != 0 || closed_ || ctx.Done()) {
      return base::Error("the packet socket is closed", base::ErrorKind::Closed);
    }
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    int err = errno;
    if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
    if (err == EBADF || err == EINVAL || err == ENOTSOCK) {
      return base::Error("the packet socket is closed", base::ErrorKind::Closed);
    }
    return base::SysError("accept on " + path_, err);
  }
}

namespace {

base::Error ListenError(const base::Error& e) { return base::Wrap(e, "listen error"); }

bool FitsSunPath(const std::string& p) { return p.size() < sizeof(sockaddr_un{}.sun_path); }

// The group the socket is given; none leaves the process's own.
base::Result<std::optional<gid_t>> SocketGroup(const base::Configuration& cfg) {
  if (cfg.PKTSocketGroup.empty()) return std::optional<gid_t>();
  auto g = base::LookupSocketGroup(cfg.PKTSocketGroup);
  if (!g.ok()) return base::Wrap(g.error(), "failed to set socket group");
  return std::optional<gid_t>(*g);
}

// Binds `fd` to `path` and sets its mode and group.
base::Status BindAndSetAccess(int fd, const std::string& path, mode_t mode,
                              std::optional<gid_t> gid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return ListenError(base::SysError("bind " + path, errno));
  }
  if (::chmod(path.c_str(), mode) != 0) {
    return base::Wrap(base::SysError("chmod " + path, errno), "failed to make socket writable");
  }
  if (gid && ::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
    return base::Wrap(base::SysError("chown " + path, errno), "failed to set socket group");
  }
  return base::Ok();
}

// Stores that start at once take turns at a socket's directory, so only one
// of them can find the path free and put its socket there; the lock goes
// with the process, so a crashed one holds nothing.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // A file system without locks is claimed as before, unguarded.
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

}  // namespace

base::Status CheckSocketFree(const std::string& path) {
  if (path.empty() || !FitsSunPath(path)) return base::Ok();  // initSocket says why
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return base::Ok();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ListenError(base::SysError("socket", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  // Accepted, or a backlog full of connections: a running store.
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
    return ListenError(base::Errorf("{} is in use by a running store; not replacing it", path));
  }
  // Nobody listens: left by a run that ended without removing it.
  if (err == ECONNREFUSED || err == ENOENT) return base::Ok();
  return ListenError(base::Wrap(base::SysError("connect " + path, err),
                                fmt::format("cannot tell whether {} is in use; not replacing it", path)));
}

base::Status CheckSocket(const base::Configuration& cfg) {
  if (auto gid = SocketGroup(cfg); !gid.ok()) return gid.error();
  return CheckSocketFree(cfg.PKTBind);
}

base::Result<std::unique_ptr<Listener>> initSocket(const base::Configuration& cfg) {
  const std::string& path = cfg.PKTBind;
  if (path.empty()) return ListenError(base::Error("empty socket path"));
  if (!FitsSunPath(path)) return ListenError(base::Errorf("socket path too long: {}", path));
  DirLock turn(base::DirPath(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a stale socket is ours to replace; anything else may be data.
    if (!S_ISSOCK(st.st_mode)) {
      return ListenError(base::Errorf("{} exists and is not a socket; not removing it", path));
    }
    BASE_RETURN_IF_ERROR(CheckSocketFree(path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return ListenError(base::SysError("remove " + path, errno));
    }
  } else if (errno != ENOENT) {
    return ListenError(base::SysError("stat " + path, errno));
  }

  auto gid = SocketGroup(cfg);
  if (!gid.ok()) return gid.error();
  mode_t mode = static_cast<mode_t>(cfg.PKTSocketMode) & 0777;

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ListenError(base::SysError("socket", errno));

  // Bound inside a private directory and renamed into place once its mode
  // and group are set, so nobody can connect while the umask's mode holds.
  std::string tmpl = base::JoinPaths(base::DirPath(path), ".skerrow-XXXXXX");
  std::string bound = path;
  std::string tmpdir;
  if (FitsSunPath(tmpl + "/s") && ::mkdtemp(tmpl.data()) != nullptr) {
    tmpdir = tmpl;
    bound = tmpdir + "/s";
  }
  base::Status s = BindAndSetAccess(fd, bound, mode, *gid);
  if (s.ok() && ::listen(fd, SOMAXCONN) != 0) s = ListenError(base::SysError("listen " + path, errno));
  // A link never replaces: a socket that appeared meanwhile (a store that
  // takes no turns) is left to its owner.
  if (s.ok() && bound != path && ::link(bound.c_str(), path.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST) {
      s = ListenError(base::Errorf("{} is in use by a running store; not replacing it", path));
    } else if (::rename(bound.c_str(), path.c_str()) != 0) {  // no hard links here
      s = ListenError(base::SysError("rename " + bound + " " + path, errno));
    }
  }
  if (!tmpdir.empty()) {
    ::unlink(bound.c_str());  // only left behind when something failed
    ::rmdir(tmpdir.c_str());
  }
  if (!s.ok()) {
    ::close(fd);
    if (bound == path) ::unlink(path.c_str());
    return s.error();
  }
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    ::close(fd);
    return ListenError(base::SysError("stat " + path, err));
  }
  return std::make_unique<Listener>(fd, path, st.st_dev, st.st_ino);
}

}  // namespace ingest
