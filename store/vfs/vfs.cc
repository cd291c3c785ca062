/*
 * Keeps one process-wide, mutex-guarded map from names to shared backend objects. Configuration
 * lookups and opening compressed segments go through it, so they fail until the backend is
 * registered; plain segments are opened without it.
 */
#include "vfs/vfs.h"

#include <map>
#include <mutex>

namespace vfs {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Filesystem>> backends;
};

Registry& TheRegistry() {
  // Built on the first call, so registration works even during static initialization.
  static Registry r;
  return r;
}

}  // namespace

void Register(const std::string& name, std::shared_ptr<const Filesystem> backend) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.backends[name] = std::move(backend);
}

base::Result<std::shared_ptr<const Filesystem>> New(const std::string& name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.backends.find(name);
  if (it == r.backends.end()) {
    return base::Errorf("Unknown backend: {}. Expected [direct, dio_direct, s2, dio_s2]", name);
  }
  // The pointer is copied under the lock, so a caller's backend outlives its replacement in the
  // map.
  return it->second;
}

std::string BackendName(const base::Configuration& cfg) {
  // IO "direct" with FS "s2" gives "dio_s2"; any other IO gives "s2".
  return cfg.IO == "direct" ? "dio_" + cfg.FS : cfg.FS;
}

base::Result<std::shared_ptr<const Filesystem>> getBackend(const base::Configuration& cfg) {
  return New(BackendName(cfg));
}

base::Result<std::unique_ptr<ReadSeekCloser>> Open(const std::string& path) {
  if (path.ends_with(".pcap.s2")) {
    auto s2 = New("s2");
    // RegisterPcapBackends adds no "s2", so without a separate registration these paths end here.
    if (!s2.ok()) return base::Errorf("Don't know how to open: {}", path);
    return (*s2)->Open(path);
  }
  if (path.ends_with(".pcap")) {
    auto f = OpenReadOnly(path);
    if (!f.ok()) return f.error();
    return std::unique_ptr<ReadSeekCloser>(std::move(*f));
  }
  return base::Errorf("Don't know how to open: {}", path);
}

void RegisterPcapBackends() {
  Register("direct", NewDirect());
  Register("dio_direct", NewDioDirect());
}

}  // namespace vfs
