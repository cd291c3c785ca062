#include "testserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "objectstore/cloud/http.h"

namespace cloudtest {

base::Result<std::unique_ptr<NodeServer>> NodeServer::Start(const std::string& script,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::seconds timeout) {
  std::string modules = std::string(SENSOR_SOURCE_DIR) + "/node_modules";
  if (!std::filesystem::exists(modules)) {
    return base::Errorf("{} is missing: run scripts/install-deps.sh", modules);
  }
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return base::SysError("pipe", errno);
  pid_t pid = fork();
  if (pid < 0) return base::SysError("fork", errno);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    setenv("NODE_PATH", modules.c_str(), 1);
    // s3rver makes its continuation tokens with a cipher OpenSSL 3 keeps in
    // its legacy provider.
    setenv("NODE_OPTIONS", "--openssl-legacy-provider", 1);
    std::vector<std::string> argv_s = {"node", script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("node", argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::unique_ptr<NodeServer> s(new NodeServer());
  s->pid_ = pid;
  s->stdin_fd_ = in[1];
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      close(out[0]);
      return base::Errorf("{} did not start in time", script);
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      close(out[0]);
      return base::Errorf("{} ended before it listened", script);
    }
    line.append(buf, n);
  }
  close(out[0]);
  s->info_ = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (s->info_.is_discarded()) return base::Errorf("{} printed no JSON line", script);
  return s;
}

NodeServer::~NodeServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(100000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string HttpGet(int port, const std::string& path) {
  cloud::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.timeout = std::chrono::seconds(10);
  auto r = cloud::Do(base::Context::Background(), req);
  return r.ok() ? r->body : std::string();
}

base::IOResult MemoryWriterAt::WriteAt(base::Bytes d, int64_t offset) {
  std::lock_guard lock(mu);
  if (data.size() < static_cast<size_t>(offset) + d.size()) data.resize(offset + d.size());
  std::memcpy(data.data() + offset, d.data(), d.size());
  return {d.size(), std::nullopt};
}

std::string RandomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

base::Result<std::string> ReadAll(base::Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    base::IOResult res = r.Read(base::MutableBytes(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    out.append(buf, res.n);
    if (!res.ok()) {
      if (res.err->Is(base::ErrorKind::EndOfStream)) return out;
      return *res.err;
    }
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cloudtest-XXXXXX").string();
  path_ = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace cloudtest
