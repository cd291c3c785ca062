/*
 * Picks and builds the object store a configuration asks for, and holds the key and path checks
 * that do not depend on a store. New() answers "local" itself and looks up other names in a
 * process-wide, locked registry that Register() fills, so a name must be registered before it is
 * asked for. PathBelow() combines CheckKey(), which judges the key's text, with IsWithin(), which
 * judges the joined path.
 */
#include "objectstore/objectstore.h"

#include <map>
#include <mutex>

#include "base/path.h"
#include "vfs/file.h"

namespace objectstore {

namespace {

// Cloud implementations are registered by name at start-up; the registry is
// only read afterwards, but a lock keeps tests that register freely safe.
struct Registry {
  std::mutex mu;
  std::map<std::string, Constructor> ctors;
};

// Built on first use, so a Register() call made during static initialisation already finds it
// ready.
Registry& registry() {
  static Registry r;
  return r;
}

bool IsCloudName(const std::string& name) {
  return name == "s3" || name == "gcs" || name == "azure";
}

}  // namespace

// The content goes through the store's own UploadReader, so an implementation gets this method
// without writing it. The file was only read, so the result of its close does not matter.
base::Status ObjectStore::UploadFile(const base::Context& ctx, const std::string& path,
                                     const std::string& key) const {
  auto f = vfs::OpenReadOnly(path);
  if (!f.ok()) return base::Wrap(f.error(), "Failed to open source");
  base::Status st = UploadReader(ctx, **f, key);
  (void)(*f)->Close();
  return st;
}

void Register(const std::string& name, Constructor constructor) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.ctors[name] = std::move(constructor);
}

base::Result<std::shared_ptr<ObjectStore>> New(const Configuration& cfg) {
  if (cfg.Implementation == "local") {
    return std::shared_ptr<ObjectStore>(std::make_shared<Local>(cfg.Bucket));
  }
  // Copied under the lock but called after it is released: a constructor that itself called New()
  // or Register() would otherwise block on the same mutex.
  Constructor ctor;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.ctors.find(cfg.Implementation);
    if (it != r.ctors.end()) ctor = it->second;
  }
  if (ctor) return ctor(cfg);
  if (IsCloudName(cfg.Implementation)) {
    return base::Errorf("{} object store is not available in this program", cfg.Implementation);
  }
  return base::KindErrorf(base::ErrorKind::InvalidArgument, "Invalid ObjectStore: {}",
                          cfg.Implementation);
}

base::Result<std::shared_ptr<ObjectStore>> New(const std::string& impl, const std::string& bucket,
                                               const std::string& region, const std::string& path,
                                               const std::string& endpoint) {
  return New(Configuration{impl, bucket, region, path, endpoint});
}

base::Status CheckKey(std::string_view key) {
  auto refuse = [&](std::string_view why) {
    std::string shown;
    // Writes a NUL as the four characters \x00, so that the message holds no raw NUL to cut it
    // short where it is printed as a C string.
    for (char c : key) {
      if (c == '\0') shown += "\\x00";
      else shown.push_back(c);
    }
    return base::KindErrorf(base::ErrorKind::InvalidArgument, "invalid object key \"{}\": {}",
                            shown, why);
  };
  if (key.empty()) return refuse("empty");
  if (key.front() == '/') return refuse("absolute");
  if (key.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
  if (key.find('\\') != std::string_view::npos) return refuse("holds a backslash");
  size_t start = 0;
  // Walks the elements between slashes. In "a/.." the first is "a"; start then becomes 2 and the
  // second is "..", which is refused. An empty element, as in "a//b", passes.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view elem = key.substr(start, end - start);
    if (elem == "." || elem == "..") return refuse("holds a dot element");
    start = end + 1;
  }
  return base::Ok();
}

bool IsWithin(std::string_view dir, std::string_view path) {
  std::string d = base::CleanPath(dir);
  std::string p = base::CleanPath(path);
  if (p == d) return true;
  // The general test below wants a slash right after dir's own length, which "/" already ends
  // with: for "/a" it would look at the "a" and fail.
  if (d == "/") return p.size() > 1 && p.front() == '/';
  // A relative "." root holds every relative path that does not climb out.
  if (d == ".") return p != ".." && p.rfind("../", 0) != 0 && p.front() != '/';
  // The slash test keeps siblings out: /database begins with /data, but its next character is "b".
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

base::Result<std::string> PathBelow(const std::string& base, std::string_view key) {
  BASE_RETURN_IF_ERROR(CheckKey(key));
  std::string p = base::JoinPaths(base, key);
  // IsWithin() accepts the base itself, so that case is ruled out separately.
  if (p == base::CleanPath(base) || !IsWithin(base, p)) {
    return base::KindErrorf(base::ErrorKind::InvalidArgument,
                            "invalid object key \"{}\": leaves {}", key, base);
  }
  return p;
}

}  // namespace objectstore
