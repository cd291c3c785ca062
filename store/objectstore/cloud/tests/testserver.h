// Test helper: runs a Node.js test server (a script beside the tests) on
// loopback, reads the JSON line it prints once it listens, and ends it by
// its process id. The scripts end by themselves when their standard input
// closes or after ten minutes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "objectstore/objectstore.h"

namespace cloudtest {

class NodeServer {
 public:
  static base::Result<std::unique_ptr<NodeServer>> Start(
      const std::string& script, const std::vector<std::string>& args,
      std::chrono::seconds timeout = std::chrono::seconds(60));
  ~NodeServer();
  const nlohmann::json& info() const { return info_; }

 private:
  NodeServer() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  nlohmann::json info_;
};

// GET http://127.0.0.1:port/path without signing, the body as text.
std::string HttpGet(int port, const std::string& path);

// A WriterAt over memory.
class MemoryWriterAt : public objectstore::WriterAt {
 public:
  base::IOResult WriteAt(base::Bytes data, int64_t offset) override;
  std::string data;
  std::mutex mu;  // parts arrive from several tasks at once
};

std::string RandomText(size_t n, unsigned seed);

// Everything a stream yields.
base::Result<std::string> ReadAll(base::Reader& r);

// A temporary directory removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace cloudtest
