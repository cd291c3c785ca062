#include "index/index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/log.h"
#include "base/path.h"
#include "index/binary.h"

namespace indexer {

std::string_view IndexLocation::UIDText() const {
  size_t n = 0;
  while (n < kUIDSize && UID[n] != 0) ++n;
  return std::string_view(reinterpret_cast<const char*>(UID.data()), n);
}

UIDField PadUID(std::string_view uid) {
  UIDField f{};
  std::memcpy(f.data(), uid.data(), std::min(uid.size(), kUIDSize));
  return f;
}

namespace {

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
    for (const auto& [name, f] : r.kinds) {
      if (f->CanRead(path)) accepting.push_back(f);
    }
  }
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

SegmentedIndexWriter::~SegmentedIndexWriter() { (void)Close(); }

base::Status SegmentedIndexWriter::AddUID(std::string_view uid, const Location& location) {
  // A location that names no segment or no bytes has nothing to index; it
  // must not open (or create) an index.
  if (location.Filename.empty() || location.Length <= 0) return base::Ok();
  if (location.Filename == cur_ && w_) return w_->AddUID(uid, location);
  if (w_) {
    base::Status s = Close();
    if (!s.ok()) base::Log().Error().Err(s).Str("file", cur_).Msg("error closing index");
  }
  cur_ = location.Filename;
  std::string index = IndexPath();
  std::string marker = index + ".opened";
  // The marker comes first: a reader must never see an index that is being
  // written without its marker.
  bool made_marker = false;
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    made_marker = true;
    ::close(fd);
  } else if (errno != EEXIST) {
    return base::Wrap(base::SysError("open " + marker, errno), "Error adding UID");
  }
  auto w = factory_->GetWriter(index);
  if (!w.ok()) {
    if (made_marker) ::unlink(marker.c_str());
    return base::Wrap(w.error(), "Error adding UID");
  }
  w_ = std::move(*w);
  return w_->AddUID(uid, location);
}

base::Status SegmentedIndexWriter::Flush() { return w_ ? w_->Flush() : base::Ok(); }

base::Status SegmentedIndexWriter::Close() {
  if (!w_) return base::Ok();
  base::Log().Debug().Str("file", cur_).Msg("Closing index");
  base::Status s = w_->Close();
  w_.reset();
  ::unlink((IndexPath() + ".opened").c_str());
  return s;
}

DailyIndexWriter::~DailyIndexWriter() { (void)Close(); }

base::Status DailyIndexWriter::AddUID(std::string_view uid, const Location& location) {
  if (location.Filename.empty() || location.Length <= 0) return base::Ok();
  std::string dir = base::DirPath(location.Filename);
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
  w_.reset();
  return s;
}

}  // namespace indexer
