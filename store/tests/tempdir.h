// Test helpers shared by the store's tests: a temporary directory removed at
// the end, and a place where O_DIRECT works (empty when none does).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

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

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace storetest
