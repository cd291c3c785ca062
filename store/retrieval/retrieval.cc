#include "retrieval/retrieval.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/io.h"
#include "base/plainlog.h"
#include "retrieval/finder.h"
#include "retrieval/httpapi.h"
#include "vfs/pcapformat.h"
#include "vfs/vfs.h"

namespace retrieval {

namespace {

class StdoutWriter : public base::Writer {
 public:
  base::IOResult Write(base::Bytes d) override { return base::WriteFd(STDOUT_FILENO, d, "/dev/stdout"); }
};

// Passes on the bytes of one PCAP file as far as they check out: its global
// header, then whole records, each capturing no more than PCAP readers take
// (vfs::kLargestCapture; segments hold records up to that, past the snap
// length of their header, as the writer takes them). A record goes on once
// all of it has come, so what was passed on is always a readable file; the
// first fault stops the copy, and Finish() tells whether the file ended
// inside a record.
class PcapCheck : public base::Writer {
 public:
  explicit PcapCheck(base::Writer& out) : out_(out) {}

  base::IOResult Write(base::Bytes d) override {
    size_t i = 0;
    while (i < d.size()) {
      size_t take = std::min(d.size() - i, want_ - (buf_.size() - whole_));
      buf_.insert(buf_.end(), d.data() + i, d.data() + i + take);
      i += take;
      if (buf_.size() - whole_ < want_) continue;
      if (auto fault = Step()) return {i, fault};
      if (whole_ >= kFlushAt) {
        if (base::Status st = Flush(); !st.ok()) return {i, st.error()};
      }
    }
    return {d.size(), std::nullopt};
  }

  // Passes on what is whole; the fault of a file that ended inside its
  // header or a record.
  base::Status Finish() {
    BASE_RETURN_IF_ERROR(Flush());
    if (buf_.empty() && !inHeader_) return base::Ok();
    if (inHeader_) return base::Errorf("it holds {} bytes, less than a PCAP header", buf_.size());
    return base::Errorf("it ends inside the record at byte {}", unitAt_);
  }

 private:
  static constexpr size_t kHeaderSize = vfs::kPCAPHeaderSize;
  static constexpr size_t kPCAPRecordHeader = vfs::kPCAPRecordHeaderSize;
  static constexpr size_t kFlushAt = 1 << 20;

  // The unit of `want_` bytes at `whole_` has come: the header, a record's
  // header or its whole record.
  std::optional<base::Error> Step() {
    const uint8_t* u = buf_.data() + whole_;
    if (inHeader_) {
      // Microsecond and nanosecond time stamps, in either byte order.
      const std::optional<bool> swapped = vfs::PCAPSwapped(u);
      if (!swapped) return base::Error("it does not begin with a PCAP header");
      swapped_ = *swapped;
      inHeader_ = false;
      return Whole(kPCAPRecordHeader);
    }
    if (want_ == kPCAPRecordHeader) {
      const uint32_t caplen = vfs::ReadPCAPRecordHeader(u, swapped_).caplen;
      if (caplen > vfs::kLargestCapture) {
        return base::Errorf("the record at byte {} captures {} bytes, more than PCAP readers take ({})",
                            unitAt_, caplen, vfs::kLargestCapture);
      }
      want_ = kPCAPRecordHeader + caplen;
      if (caplen > 0) return std::nullopt;
    }
    return Whole(kPCAPRecordHeader);
  }

  std::optional<base::Error> Whole(size_t next) {
    unitAt_ += buf_.size() - whole_;
    whole_ = buf_.size();
    want_ = next;
    return std::nullopt;
  }

  base::Status Flush() {
    if (whole_ == 0) return base::Ok();
    base::IOResult w = out_.Write(base::Bytes(buf_.data(), whole_));
    if (!w.ok()) return *w.err;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(whole_));
    whole_ = 0;
    return base::Ok();
  }

  base::Writer& out_;
  std::vector<uint8_t> buf_;  // what came: whole units, then the unit coming
  size_t whole_ = 0;
  size_t want_ = kHeaderSize;  // the bytes of the unit coming
  uint64_t unitAt_ = 0;        // where in the file it begins
  bool inHeader_ = true;
  bool swapped_ = false;
};

}  // namespace

base::Status HTTPMain(base::Configuration cfg, std::vector<std::string>) {
  return StartHTTP(base::Context::Background(), cfg);
}

base::Status SearchMain(base::Configuration cfg, std::vector<std::string> args) {
  if (args.empty()) return base::Error("missing uid argument");
  const std::string uid = args[0];
  RegisterReadKinds();
  // A reader: the day databases are opened so that nothing in them changes.
  cfg.UIDStore.ReadOnly = true;
  auto f = NewFinder(cfg);
  if (!f.ok()) return base::Errorf("Can't search: {}", f.error());
  auto refreshed = (*f)->Refresh();
  if (!refreshed.ok()) return base::Errorf("Can't search: {}", refreshed.error());
  base::PlainPrintf("Searching {} indexes for {}", refreshed->Opened, uid);
  auto stream = (*f)->GetFile(uid);
  if (!stream.ok()) return base::Wrap(stream.error(), "Failed to search");
  StdoutWriter out;
  base::IOResult r = base::Copy(out, **stream);
  (void)(*stream)->Close();
  if (r.n > 0) base::PlainPrintf("Wrote a total of {} bytes", r.n);
  if (!r.ok()) return base::Wrap(*r.err, "Failed to search");
  return base::Ok();
}

base::Status CatMain(base::Configuration, std::vector<std::string> args) {
  RegisterReadKinds();
  StdoutWriter out;
  size_t failed = 0;
  for (const auto& path : args) {
    auto f = vfs::Open(path);
    if (!f.ok()) {
      base::PlainPrintf("Failed to open {}: {}", path, f.error());
      ++failed;
      continue;
    }
    // Every segment is a PCAP file: what is no part of one is said and left
    // out, and the copy stops there.
    PcapCheck check(out);
    base::IOResult r = base::Copy(check, **f);
    base::Status done = check.Finish();
    if (!r.ok()) {
      base::PlainPrintf("Failed to read {}: {}", path, *r.err);
      ++failed;
    } else if (!done.ok()) {
      base::PlainPrintf("Failed to read {}: {}", path, done.error());
      ++failed;
    }
    (void)(*f)->Close();
  }
  if (failed > 0) return base::Errorf("cat: {} of {} files could not be read whole", failed, args.size());
  return base::Ok();
}

}  // namespace retrieval
