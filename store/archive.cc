/*
 * Turns one packet segment and its index into a zip archive with one pcap member per UID, and
 * stores it with a list of where each member's data lies. sortAndUploadPCAP reads all packets into
 * one buffer, sorts descriptions of the runs by UID, and then runs two tasks joined by a pipe: one
 * writes the zip, the other uploads it as it is produced. The list is uploaded once the archive is
 * stored, and its local copy is written last, so a failure before that leaves no new local copy.
 */
#include "archive.h"

#include "archivenames.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "base/path.h"
#include "base/plainlog.h"
#include "base/taskgroup.h"
#include "index/index.h"
#include "index/zipindex.h"
#include "objectstore/localfs.h"
#include "ospipe.h"
#include "quernpack/zip.h"
#include "quernpack/zstd.h"
#include "vfs/vfs.h"

namespace ostore {

namespace {

// The global header every segment and every member begins with.
constexpr uint8_t kPcapHeader[24] = {0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};

// One run of one UID's packets; the bytes live in the conversion's one
// segment buffer and are never copied again.
struct Chunk {
  std::string uid;
  // Position in the index, used to keep the packets of one UID in their first order.
  uint64_t pkt;
  size_t at;
  size_t len;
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

// Whole seconds, rounded down: 2.9 seconds are reported as 2. The steady clock keeps a change of
// the system time from distorting the figure.
int64_t SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// The names themselves are formed in archivenames.h, shared with the janitor;
// this side adds the check that a key from outside stays below the root.
std::string zipName(std::string_view name) { return store::zipName(name); }

base::Result<std::string> getLocalUidFilePath(const std::string& root, const std::string& key) {
  std::string dir = base::JoinPaths(root, "indexes");
  std::string p = store::getLocalUidFilePath(root, key);
  // The directory itself is refused as well, since a key that resolves to it names no file to
  // write.
  if (!objectstore::IsWithin(dir, p) || p == dir) {
    return base::KindErrorf(base::ErrorKind::InvalidArgument,
                            "invalid object key \"{}\": leaves {}", key, dir);
  }
  return p;
}

// A file that cannot be examined counts as 0 bytes, the same as an empty one. That is enough here
// because the sizes are just reported in UploadResult and steer nothing.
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
  auto local = getLocalUidFilePath(root, key);
  if (!local.ok()) return base::Wrap(local.error(), "Failed to create local dir for uid files");
  if (base::Status s = objectstore::MkdirAll(base::DirPath(*local), 0755); !s.ok()) {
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
  // Returns the result with the error set; the sizes taken above are kept, so a failed upload
  // still reports them.
  auto fail = [&](base::Error e) {
    res.err = std::move(e);
    return res;
  };

  auto idx = indexer::GetReader(indexPath);
  if (!idx.ok()) return fail(base::Wrapf(idx.error(), "Failed to open index {} {}", indexPath, idx.error()));
  base::PlainPrintf("Opening pcap: {}", segmentPath);
  auto seg = vfs::Open(segmentPath);
  if (!seg.ok()) return fail(base::Wrap(seg.error(), "Failed to open"));
  // Closes both on every return from here on. It holds references, so it must be declared after
  // idx and seg to be destroyed before them.
  struct Closer {
    std::unique_ptr<indexer::Reader>& i;
    std::unique_ptr<vfs::ReadSeekCloser>& s;
    ~Closer() {
      (void)i->Close();
      (void)s->Close();
    }
  } closer{*idx, *seg};

  base::PlainPrint("Reading and sorting index");
  std::vector<indexer::IndexLocation> locs;
  base::Status walk = (*idx)->ForEach([&](const indexer::IndexLocation& l) {
    locs.push_back(l);
    return base::Ok();
  });
  if (!walk.ok() && !walk.error().Is(base::ErrorKind::EndOfStream)) return fail(walk.error());
  base::PlainPrintf("Read {} locations", locs.size());

  uint8_t hdr[24];
  // Moves past the segment's own header so that the next read starts at the first packet. Its
  // content is not used: each member gets kPcapHeader instead.
  base::IOResult hr = base::ReadFull(**seg, base::MutableBytes(hdr, sizeof hdr));
  if (!hr.ok()) return fail(base::Errorf("Expected {} bytes, got {}", 24, hr.n));

  // All packet data in one buffer, read once.
  size_t total = 0;
  for (const auto& l : locs) total += static_cast<size_t>(std::max<int64_t>(l.Length, 0));
  // At least one byte is allocated even for an empty index. Such a segment still yields an
  // archive, without members, and an empty list.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[std::max<size_t>(total, 1)]);
  std::vector<Chunk> chunks;
  chunks.reserve(locs.size());
  size_t at = 0;
  for (size_t i = 0; i < locs.size(); i++) {
    // Must clamp as the sum above does, or the reads could run past the buffer. The loop reads
    // straight on without seeking, so the index has to list the packets in the order they lie in
    // the segment.
    size_t len = static_cast<size_t>(std::max<int64_t>(locs[i].Length, 0));
    base::IOResult r = base::ReadFull(**seg, base::MutableBytes(buf.get() + at, len));
    if (r.n < len) return fail(base::Errorf("Expected {} bytes, got {}", len, r.n));
    if (!r.ok()) return fail(base::Errorf("Error reading: {}", *r.err));
    chunks.push_back(Chunk{std::string(locs[i].UIDText()), i, at, len});
    at += len;
  }
  locs = {};
  base::PlainPrintf("Read {} chunks", chunks.size());
  // std::sort may reorder equals, so the packet position decides within a UID. For B at 0, A at 1
  // and B at 2 the order becomes A1, B0, B2, which gives the members A.pcap and B.pcap. The packet
  // bytes stay where they are.
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) {
    if (a.uid != b.uid) return a.uid < b.uid;
    return a.pkt < b.pkt;
  });
  base::PlainPrintf("Sorted {} chunks", chunks.size());

  auto tmpdir = objectstore::MakeTempDir("zip-upload");
  if (!tmpdir.ok()) return fail(base::Errorf("Failed to write uids: {}", tmpdir.error()));
  struct DirRemover {
    std::string d;
    ~DirRemover() { objectstore::RemoveAll(d); }
  } remover{*tmpdir};
  std::string uidsPath = *tmpdir + "/temp.uids";

  auto pipe = std::make_shared<Pipe>();
  PipeReader pr(pipe);
  PipeWriter pw(pipe);
  SizeReader sr(&pr);
  auto start = std::chrono::steady_clock::now();

  std::optional<base::Error> first;
  {
    // The tasks hold the buffer, the chunks and the pipe by reference, so these are declared
    // outside this block, and both tasks must be over before they go away.
    base::TaskGroup g(ctx);
    const base::Context& gctx = g.context();
    g.Go([&]() -> base::Status {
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
    g.Go([&]() -> base::Status {
      // Hands the error to the pipe as well as to the group, so that the upload side is told that
      // the archive is cut short.
      auto failed = [&](base::Error e) {
        pw.CloseWithError(e);
        return e;
      };
      quernpack::Writer zw(&pw);
      quernpack::ZstdEncoder enc;
      zw.RegisterCompressor(quernpack::kZstd, enc.compressor());
      zw.RegisterCompressor(quernpack::kZstdOld, enc.compressor());
      std::shared_ptr<base::Writer> member;
      for (size_t i = 0; i < chunks.size(); i++) {
        const Chunk& c = chunks[i];
        // Sorting has put the chunks of a UID side by side, so a change of UID starts a new member
        // and no UID gets two.
        if (i == 0 || c.uid != chunks[i - 1].uid) {
          uint64_t size = 24;
          // The pledge must match what is written into the member: the 24-byte header and all
          // chunks of the run. Chunks of 100 and 60 bytes make 184.
          for (size_t k = i; k < chunks.size() && chunks[k].uid == c.uid; k++) size += chunks[k].len;
          enc.PledgeNextSize(size);
          auto fh = std::make_shared<quernpack::FileHeader>();
          fh->Name = c.uid + ".pcap";
          fh->Method = quernpack::kZstd;
          auto m = zw.CreateHeader(fh);
          if (!m.ok()) return failed(base::Errorf("Failed to write pcap: {}", m.error()));
          member = *m;
          base::IOResult hw = member->Write(base::Bytes(kPcapHeader, sizeof kPcapHeader));
          if (!hw.ok()) return failed(base::Errorf("Failed to write pcap: {}", *hw.err));
        }
        base::IOResult w = member->Write(base::Bytes(buf.get() + c.at, c.len));
        if (!w.ok()) return failed(base::Errorf("Failed to write pcap: {}", *w.err));
        if (w.n != c.len) return failed(base::Errorf("Failed to write chunk: expected {} wrote {}", c.len, w.n));
      }
      if (base::Status s = zw.Close(); !s.ok()) {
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
  // Read after Wait, when the upload task no longer adds to it; the counter has no lock.
  res.archiveBytes = sr.size;

  auto ustart = std::chrono::steady_clock::now();
  // Takes the caller's ctx, since the group and its context ended with the block above. An archive
  // that failed gets no list, because the error return comes first.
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

}  // namespace ostore
