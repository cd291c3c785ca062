#include "tier/archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/plainlog.h"
#include "base/taskgroup.h"
#include "index/index.h"
#include "index/zipindex.h"
#include "objectstore/localfs.h"
#include "quernpack/zip.h"
#include "quernpack/zstd.h"
#include "tier/archivenames.h"
#include "tier/ospipe.h"
#include "vfs/pcapformat.h"
#include "vfs/vfs.h"

namespace tier {

namespace {

// One index record: where its bytes lie in the conversion's one segment
// buffer and which UID they belong to (a number standing for the text).
struct Run {
  uint64_t at;
  uint64_t len;
  uint32_t uid;
};

// One archive member: its UID, its runs (order[first, first+runs) in index
// order) and its uncompressed size (the PCAP header included).
struct Member {
  uint32_t uid = 0;
  uint32_t first = 0;
  uint32_t runs = 0;
  uint64_t size = 0;
};

constexpr size_t kPipeWrite = 1 << 20;

// Gathers small writes into `size`-byte ones.
class BufferedWriter : public base::Writer {
 public:
  BufferedWriter(base::Writer* w, size_t size) : w_(w), buf_(new uint8_t[size]), cap_(size) {}
  base::IOResult Write(base::Bytes data) override {
    if (err_) return {0, err_};
    size_t taken = 0;
    while (taken < data.size()) {
      if (n_ == 0 && data.size() - taken >= cap_) {
        base::IOResult r = w_->Write(data.subspan(taken));
        taken += r.n;
        if (!r.ok()) err_ = r.err;
        return {taken, err_};
      }
      size_t m = std::min(cap_ - n_, data.size() - taken);
      std::memcpy(buf_.get() + n_, data.data() + taken, m);
      n_ += m;
      taken += m;
      if (n_ == cap_ && !Flush().ok()) return {taken, err_};
    }
    return {taken, std::nullopt};
  }
  base::Status Flush() {
    if (!err_ && n_ > 0) {
      base::IOResult r = w_->Write(base::Bytes(buf_.get(), n_));
      if (!r.ok()) err_ = r.err;
      n_ = 0;
    }
    if (err_) return *err_;
    return base::Ok();
  }

 private:
  base::Writer* w_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t n_ = 0;
  std::optional<base::Error> err_;
};

// Compresses the members ahead of the archive writer on a few threads, each
// with its own Zstandard context, and hands the frames over in member order.
// Only a bounded amount of member data is compressed ahead of the writer, so
// the frames held at once stay small beside the segment buffer.
class Compressors {
 public:
  struct Frame {
    std::vector<uint8_t> data;
    uint32_t crc = 0;
  };
  using Pieces = std::function<void(const Member&, std::vector<base::Bytes>*)>;

  // Larger members are streamed by the writer itself.
  static constexpr uint64_t kMaxMember = 4 << 20;
  static constexpr uint64_t kAhead = 16 << 20;
  static bool Parallel(const Member& m) { return m.size <= kMaxMember; }

  Compressors(const std::vector<Member>& members, Pieces pieces, const base::Context& ctx)
      : members_(members), pieces_(std::move(pieces)), ctx_(ctx) {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    if (members.size() < 2) n = members.empty() ? 0 : 1;
    for (unsigned i = 0; i < n; i++) threads_.emplace_back([this] { Work(); });
  }
  ~Compressors() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Waits for member m's frame (m must be Parallel, and members are taken
  // in order).
  base::Status Take(size_t m, Frame* f) {
    // Made before the lock is taken: it may run at once, and it takes the lock.
    std::stop_callback wake(ctx_.StopToken(), [this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    written_ = m;
    cv_.notify_all();
    auto done = [&] {
      auto it = slots_.find(m);
      return it != slots_.end() && it->second.done;
    };
    cv_.wait(l, [&] { return done() || ctx_.Done(); });
    if (!done()) return ctx_.Err() ? *ctx_.Err() : base::Error("cancelled");
    auto it = slots_.find(m);
    if (it->second.err) return *it->second.err;
    *f = std::move(it->second.frame);
    slots_.erase(it);
    ahead_ -= members_[m].size;
    written_ = m + 1;
    cv_.notify_all();
    return base::Ok();
  }

 private:
  struct Slot {
    Frame frame;
    bool done = false;
    std::optional<base::Error> err;
  };

  void Work() {
    quernpack::ZstdFrameEncoder enc;
    std::vector<base::Bytes> parts;
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] {
        while (next_ < members_.size() && !Parallel(members_[next_])) next_++;
        return stop_ || next_ >= members_.size() || next_ <= written_ ||
               ahead_ + members_[next_].size <= kAhead;
      });
      if (stop_ || next_ >= members_.size()) return;
      size_t m = next_++;
      ahead_ += members_[m].size;
      l.unlock();
      Frame f;
      pieces_(members_[m], &parts);
      base::Status s = enc.Compress(parts, &f.data, &f.crc);
      l.lock();
      Slot& slot = slots_[m];
      slot.frame = std::move(f);
      if (!s.ok()) slot.err = s.error();
      slot.done = true;
      cv_.notify_all();
    }
  }

  const std::vector<Member>& members_;
  Pieces pieces_;
  std::unordered_map<size_t, Slot> slots_;  // the members compressed ahead
  const base::Context& ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;     // the next member to compress
  size_t written_ = 0;  // the member the writer waits for or writes next
  uint64_t ahead_ = 0;  // bytes of members compressed or compressing, not yet taken
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Counts the archive bytes the object store takes.
class SizeReader : public base::Reader {
 public:
  explicit SizeReader(base::Reader* r) : r_(r) {}
  base::IOResult Read(base::MutableBytes buf) override {
    base::IOResult res = r_->Read(buf);
    size += static_cast<int64_t>(res.n);
    return res;
  }
  int64_t size = 0;

 private:
  base::Reader* r_;
};

int64_t SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// The names themselves are formed in archivenames.h, shared with the janitor;
// this side adds the check that a key from outside stays below the root.
base::Result<std::string> checkedLocalUidFilePath(const std::string& root, const std::string& key) {
  std::string dir = localUidRoot(root);
  std::string p = localUidFilePath(root, key);
  if (!objectstore::IsWithin(dir, p) || p == dir) {
    return base::KindErrorf(base::ErrorKind::InvalidArgument,
                            "invalid object key \"{}\": leaves {}", key, dir);
  }
  return p;
}

int64_t getFileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

base::Status AddIndex(base::Writer& w, std::string_view uid, uint16_t segment, uint32_t offset,
                      uint32_t compressedLength, uint32_t uncompressedLength) {
  indexer::ZIPIndexLocation loc;
  loc.UID = indexer::PadUID(uid);
  loc.Segment = segment;
  loc.Offset = offset;
  loc.CompressedLength = compressedLength;
  loc.UncompressedLength = uncompressedLength;
  uint8_t rec[indexer::kZIPIndexRecordSize];
  indexer::EncodeZIPIndexRecord(loc, rec);
  base::IOResult r = w.Write(base::Bytes(rec, sizeof rec));
  if (!r.ok()) return base::Wrap(*r.err, "Error indexing");
  return base::Ok();
}

base::Status cacheIndexesLocally(const std::string& key, const std::string& uidsPath,
                                 const std::string& root) {
  auto local = checkedLocalUidFilePath(root, key);
  if (!local.ok()) return base::Wrap(local.error(), "Failed to create local dir for uid files");
  if (base::Status s = base::MkdirAll(base::DirPath(*local), 0755); !s.ok()) {
    return base::Wrap(s.error(), "Failed to create local dir for uid files");
  }
  std::ifstream in(uidsPath, std::ios::binary);
  if (!in) return base::Wrap(base::SysError("open " + uidsPath, errno), "Failed to read tmp uid file");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Wrap(base::SysError("read " + uidsPath, EIO), "Failed to read tmp uid file");
  // Under a temporary name first: a crash mid-copy must not leave a
  // truncated copy that marks the segment as uploaded.
  if (base::Status s = objectstore::WriteFileReplacing(*local, data, 0644); !s.ok()) {
    return base::Wrap(s.error(), "Failed to write local uid file");
  }
  return base::Ok();
}

UploadResult sortAndUploadPCAP(const objectstore::ObjectStore& store,
                               const std::string& segmentPath, const std::string& key,
                               const std::string& root, const base::Context& ctx) {
  UploadResult res;
  std::string indexPath = segmentPath + ".index";
  res.segmentBytes = getFileSize(segmentPath);
  res.indexBytes = getFileSize(indexPath);
  auto fail = [&](base::Error e) {
    res.err = std::move(e);
    return res;
  };

  auto idx = indexer::GetReader(indexPath);
  if (!idx.ok()) return fail(base::Wrapf(idx.error(), "Failed to open index {} {}", indexPath, idx.error()));
  base::PlainPrintf("Opening pcap: {}", segmentPath);
  auto seg = vfs::Open(segmentPath);
  if (!seg.ok()) return fail(base::Wrap(seg.error(), "Failed to open"));
  struct Closer {
    std::unique_ptr<indexer::Reader>& i;
    std::unique_ptr<vfs::ReadSeekCloser>& s;
    ~Closer() {
      (void)i->Close();
      (void)s->Close();
    }
  } closer{*idx, *seg};

  base::PlainPrint("Reading and sorting index");
  // Each record kept small: its UID as a number (its place among the
  // distinct UIDs, assigned as they first appear) and its length; the
  // records' bytes follow one another in the segment.
  std::vector<Run> runs;
  std::vector<std::string> uids;
  {
    std::unordered_map<std::string_view, uint32_t> seen;
    std::deque<std::string> names;  // stable storage for the map's keys
    base::Status walk = (*idx)->ForEach([&](const indexer::IndexLocation& l) {
      std::string_view u = l.UIDText();
      auto it = seen.find(u);
      uint32_t id;
      if (it == seen.end()) {
        id = static_cast<uint32_t>(names.size());
        names.emplace_back(u);
        seen.emplace(names.back(), id);
      } else {
        id = it->second;
      }
      runs.push_back(Run{0, static_cast<uint64_t>(std::max<int64_t>(l.Length, 0)), id});
      return base::Ok();
    });
    // A partial last record (a crash or a full disk cut the index short)
    // ends the walk, as it ends the sorting of the index.
    if (!walk.ok() && !walk.error().Is(base::ErrorKind::EndOfStream) &&
        !walk.error().Is(base::ErrorKind::UnexpectedEnd)) {
      return fail(walk.error());
    }
    seen.clear();
    uids.assign(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  }
  base::PlainPrintf("Read {} locations", runs.size());

  uint8_t hdr[24];
  base::IOResult hr = base::ReadFull(**seg, base::MutableBytes(hdr, sizeof hdr));
  if (!hr.ok()) return fail(base::Errorf("Expected {} bytes, got {}", 24, hr.n));

  // All packet data in one buffer, read at once and never copied again.
  size_t total = 0;
  for (Run& r : runs) {
    r.at = total;
    total += static_cast<size_t>(r.len);
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[std::max<size_t>(total, 1)]);
  {
    base::IOResult r = base::ReadFull(**seg, base::MutableBytes(buf.get(), total));
    const bool cutShort = r.err && (r.err->Is(base::ErrorKind::UnexpectedEnd) || r.err->Is(base::ErrorKind::EndOfStream));
    if (r.n < total && !cutShort) {
      // Reported for the record that came up short.
      auto shortRun = std::upper_bound(runs.begin(), runs.end(), r.n,
                                       [](size_t n, const Run& x) { return n < x.at + x.len; });
      return fail(base::Errorf("Expected {} bytes, got {}", shortRun->len, r.n - shortRun->at));
    }
    if (r.n < total) {
      // The segment ends before the bytes its index names: a writer that
      // crashed or hit a full disk got its index records out but not all
      // their packets. The runs wholly inside are archived, as the finders
      // serve them; the rest never reached the disk. UIDs are numbered in
      // order of first appearance, so those of the kept runs are a prefix.
      auto keep = std::upper_bound(runs.begin(), runs.end(), r.n,
                                   [](size_t n, const Run& x) { return n < x.at + x.len; });
      size_t kept = static_cast<size_t>(keep - runs.begin());
      base::PlainPrintf("Segment {} ends at {} of the {} bytes its index names: archiving {} of {} locations",
                        segmentPath, r.n, total, kept, runs.size());
      uint32_t uidsKept = 0;
      for (size_t i = 0; i < kept; i++) uidsKept = std::max(uidsKept, runs[i].uid + 1);
      runs.resize(kept);
      uids.resize(uidsKept);
    } else if (!r.ok()) {
      return fail(base::Errorf("Error reading: {}", *r.err));
    }
  }
  base::PlainPrintf("Read {} chunks", runs.size());

  // Members in ascending UID order, each with its runs in index order: a
  // counting sort over the UIDs' ranks keeps the index order within a UID.
  std::vector<uint32_t> byName(uids.size());
  for (uint32_t i = 0; i < byName.size(); i++) byName[i] = i;
  std::sort(byName.begin(), byName.end(), [&](uint32_t a, uint32_t b) { return uids[a] < uids[b]; });
  std::vector<uint32_t> rank(uids.size());
  for (uint32_t r = 0; r < byName.size(); r++) rank[byName[r]] = r;
  std::vector<Member> members(uids.size());
  for (const Run& r : runs) members[rank[r.uid]].runs++;
  uint32_t next = 0;
  for (uint32_t m = 0; m < members.size(); m++) {
    members[m].uid = byName[m];
    members[m].first = next;
    next += members[m].runs;
    members[m].size = 24;
  }
  std::vector<uint32_t> order(runs.size());
  {
    std::vector<uint32_t> fill(members.size());
    for (uint32_t m = 0; m < members.size(); m++) fill[m] = members[m].first;
    for (uint32_t i = 0; i < runs.size(); i++) {
      Member& mb = members[rank[runs[i].uid]];
      order[fill[rank[runs[i].uid]]++] = i;
      mb.size += runs[i].len;
    }
  }
  rank = {};
  byName = {};
  base::PlainPrintf("Sorted {} chunks", runs.size());

  auto tmpdir = objectstore::MakeTempDir("zip-upload");
  if (!tmpdir.ok()) return fail(base::Errorf("Failed to write uids: {}", tmpdir.error()));
  struct DirRemover {
    std::string d;
    ~DirRemover() { (void)base::RemoveAll(d); }
  } remover{*tmpdir};
  std::string uidsPath = *tmpdir + "/temp.uids";

  auto pipe = std::make_shared<Pipe>();
  PipeReader pr(pipe);
  PipeWriter pw(pipe);
  SizeReader sr(&pr);
  auto start = std::chrono::steady_clock::now();

  std::optional<base::Error> first;
  {
    base::TaskGroup g(ctx);
    const base::Context& gctx = g.context();
    g.Start([&]() -> base::Status {
      base::PlainPrint("Uploading file...");
      base::Status s = store.UploadReader(gctx, sr, key);
      if (!s.ok()) {
        base::Error e = base::Wrap(s.error(), "Error uploading");
        pipe->CloseRead(e);
        return e;
      }
      // The archive must have been read to its end; anything the store left
      // unread would be lost.
      pipe->CloseRead();
      return base::Ok();
    });
    g.Start([&]() -> base::Status {
      auto failed = [&](base::Error e) {
        pw.CloseWithError(e);
        return e;
      };
      // The archive leaves in large writes: each hand-over through the pipe
      // wakes the upload task.
      BufferedWriter out(&pw, kPipeWrite);
      quernpack::Writer zw(&out);
      quernpack::ZstdEncoder enc;
      zw.RegisterCompressor(quernpack::kZstd, enc.compressor());
      zw.RegisterCompressor(quernpack::kZstdOld, enc.compressor());
      auto pieces = [&](const Member& mb, std::vector<base::Bytes>* v) {
        v->clear();
        // Every member begins with the header every segment has.
        v->push_back(base::AsBytes(vfs::PCAPGlobalHeader()));
        for (uint32_t k = mb.first; k < mb.first + mb.runs; k++) {
          const Run& r = runs[order[k]];
          v->emplace_back(buf.get() + r.at, static_cast<size_t>(r.len));
        }
      };
      Compressors pool(members, pieces, gctx);
      std::vector<base::Bytes> parts;
      for (size_t m = 0; m < members.size(); m++) {
        const Member& mb = members[m];
        auto fh = std::make_shared<quernpack::FileHeader>();
        fh->Name = uids[mb.uid] + ".pcap";
        fh->Method = quernpack::kZstd;
        if (!Compressors::Parallel(mb)) {
          // Too large to hold compressed: streamed through the writer's
          // own compressor, which gives the same frame.
          enc.PledgeNextSize(mb.size);
          auto w = zw.CreateHeader(fh);
          if (!w.ok()) return failed(base::Errorf("Failed to write pcap: {}", w.error()));
          pieces(mb, &parts);
          for (base::Bytes p : parts) {
            base::IOResult r = (*w)->Write(p);
            if (!r.ok()) return failed(base::Errorf("Failed to write pcap: {}", *r.err));
            if (r.n != p.size()) {
              return failed(base::Errorf("Failed to write chunk: expected {} wrote {}", p.size(), r.n));
            }
          }
          continue;
        }
        Compressors::Frame f;
        if (base::Status s = pool.Take(m, &f); !s.ok()) {
          return failed(base::Errorf("Failed to write pcap: {}", s.error()));
        }
        auto w = zw.CreatePrecompressed(fh, f.crc, mb.size);
        if (!w.ok()) return failed(base::Errorf("Failed to write pcap: {}", w.error()));
        base::IOResult r = (*w)->Write(base::Bytes(f.data.data(), f.data.size()));
        if (!r.ok()) return failed(base::Errorf("Failed to write pcap: {}", *r.err));
        if (r.n != f.data.size()) {
          return failed(base::Errorf("Failed to write chunk: expected {} wrote {}", f.data.size(), r.n));
        }
      }
      if (base::Status s = zw.Close(); !s.ok()) {
        return failed(base::Errorf("Failed to write pcap: {}", s.error()));
      }
      if (base::Status s = out.Flush(); !s.ok()) {
        return failed(base::Errorf("Failed to write pcap: {}", s.error()));
      }
      auto uf = objectstore::File::Create(uidsPath, 0666);
      if (!uf.ok()) return failed(base::Wrap(uf.error(), "failed to open uids"));
      for (const quernpack::Header& h : zw.Dir()) {
        std::string_view name = h->Name;
        name.remove_suffix(5);  // ".pcap"
        // The local headers carry no extra field, so the data begins right
        // after the name. The record fields are 32 bits wide: an archive
        // that does not fit is refused rather than indexed wrongly.
        uint64_t dataAt = h.Offset() + 30 + h->Name.size();
        if (dataAt + h->CompressedSize64 > 0xFFFFFFFFu || h->UncompressedSize64 > 0xFFFFFFFFu) {
          return failed(base::Errorf("Error indexing: archive member {} lies beyond 4 GiB", name));
        }
        base::Status s = AddIndex(**uf, name, 0, static_cast<uint32_t>(dataAt),
                                  static_cast<uint32_t>(h->CompressedSize64),
                                  static_cast<uint32_t>(h->UncompressedSize64));
        if (!s.ok()) return failed(s.error());
      }
      (void)pw.Close();
      if (base::Status s = (*uf)->Close(); !s.ok()) return base::Wrap(s.error(), "failed to open uids");
      return base::Ok();
    });
    base::Status gs = g.Wait();
    if (!gs.ok()) first = gs.error();
  }
  if (first) {
    pw.CloseWithError(*first);
    return fail(*first);
  }
  res.archiveSeconds = SecondsSince(start);
  res.archiveBytes = sr.size;

  auto ustart = std::chrono::steady_clock::now();
  if (base::Status s = store.UploadFile(ctx, uidsPath, key + ".uids"); !s.ok()) {
    return fail(base::Wrap(s.error(), "Failed to upload metadata"));
  }
  res.uidsSeconds = SecondsSince(ustart);
  res.uidsBytes = getFileSize(uidsPath);
  if (base::Status s = cacheIndexesLocally(key, uidsPath, root); !s.ok()) {
    return fail(base::Wrap(s.error(), "Failed to cache indexes locally"));
  }
  return res;
}

}  // namespace tier
