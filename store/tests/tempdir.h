// Test helpers shared by the store's tests: a temporary directory removed at
// the end, a place where O_DIRECT works (empty when none does), and a small
// real file system to fill.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"

namespace storetest {

class TempDir {
 public:
  explicit TempDir(const std::string& parent = "") {
    std::string base = parent;
    if (base.empty()) {
      const char* t = ::getenv("TMPDIR");
      base = t && *t ? t : "/tmp";
    }
    std::string tmpl = base + "/store-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A directory whose file system takes O_DIRECT, or "".
inline std::string DirectIODir() {
  std::vector<std::string> candidates;
  if (const char* t = ::getenv("TMPDIR")) candidates.push_back(t);
  candidates.insert(candidates.end(), {"/tmp", "/var/tmp"});
#ifdef STORE_TEST_BINARY_DIR
  candidates.push_back(STORE_TEST_BINARY_DIR);
#endif
  for (const auto& dir : candidates) {
    std::string tmpl = dir + "/.dio-check-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_DIRECT);
    if (fd < 0) continue;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return dir;
  }
  return "";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

using base::Exists;

// A UNIX socket bound at `path` (the store's packet socket, say); closed,
// with its file left behind, when it goes out of scope.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof a.sun_path) throw std::runtime_error("socket " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("bind " + path);
    }
  }
  ~BoundSocket() { ::close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_;
};

// What a data root holds besides its day directories, as operators keep
// it: the packet socket, a note, and files whose names look like days.
struct RootClutter {
  explicit RootClutter(const std::string& root)
      : socket(root + "/skerry.sock") {
    WriteFile(root + "/README", "notes");
    WriteFile(root + "/2024-01-09", "a file named like a day");
    WriteFile(root + "/2024-01-10.tar", "");
  }
  BoundSocket socket;
};

// A tmpfs with `options` ("size=1m", say) on `dir` (made when missing) for
// the object's life: a real small disk to fill. Mounting needs root: when
// it fails, Ok() is false and Why() says why, for the test's skip message.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const std::string& options) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("cannot mount a tmpfs here (") + std::strerror(errno) + "); needs root";
    }
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool Ok() const { return mounted_; }
  const std::string& Why() const { return why_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

// Writes `path` until its file system has no room left.
inline void FillDisk(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::string block(4096, 'x');
  while (out.write(block.data(), block.size()) && out.flush()) {
  }
}

}  // namespace storetest
