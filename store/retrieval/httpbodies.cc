// The bodies of the HTTP API's downloads, each made a piece at a time as
// the server asks for it: a UID's PCAP, its text view and a range.
#include <algorithm>
#include <optional>

#include "http/source.h"
#include "retrieval/detail/httpapi.h"
#include "retrieval/pcapstrings.h"
#include "vfs/pcapformat.h"

namespace retrieval::detail {

namespace {

// Adapts a retrieval Stream to the bodies the HTTP server pulls piece by piece through Fill. Each
// source owns its stream and closes it in End, or in Refused when nothing was read. A download is
// held to the length it was given, the text view passes the stream through a StringsReader, and a
// range puts the PCAP header in front of a stream that comes without one. Errors met in a download
// or range are kept until End, which logs them.
class DownloadSource : public http::Source {
 public:
  DownloadSource(std::unique_ptr<Stream> stream, uint64_t want, Clock::time_point start,
                 base::Logger log)
      : stream_(std::move(stream)), want_(want), start_(start), log_(std::move(log)) {}
  base::IOResult Fill(base::MutableBytes room) override {
    // Cuts the room to what is still owed: with want_ 100 and 60 bytes read, a room of 64 becomes
    // 40, so the body cannot outgrow its announced length.
    if (room.size() > want_ - read_) room = room.first(static_cast<size_t>(want_ - read_));
    for (;;) {
      base::IOResult r = stream_->Read(room);
      // Keeps read_ from passing want_, since the unsigned subtraction above would wrap around.
      size_t n = std::min(r.n, room.size());
      read_ += n;
      // Checked before the error: once the last owed byte is in, the body is complete even if the
      // same read also reported a failure.
      if (read_ == want_) return {n, base::EndOfStream()};
      if (!r.ok()) {
        // Ending here leaves the body shorter than its Content-Length, and
        // the server drops the connection, so the client cannot take a
        // later reply for the rest of this one.
        base::Error cause = r.err->Is(base::ErrorKind::EndOfStream) ? base::UnexpectedEnd() : *r.err;
        err_ = base::Wrap(cause, "Failed to search");
        return {n, err_};
      }
      // A read that gives neither bytes nor an error is tried again instead of being handed on as
      // an empty piece.
      if (n > 0) return {n, std::nullopt};
    }
  }
  void End(bool whole) override {
    (void)stream_->Close();
    // Success needs both a whole body and no stream error; a body cut short without one is put
    // down to the client.
    if (whole && !err_) {
      if (read_ > 0) log_.Debug().Uint("bytes", read_).Dur("elapsed", Clock::now() - start_).Msg("Wrote bytes");
      ObserveRetrieval(start_, "200");
      return;
    }
    base::Error e = err_ ? *err_ : base::Error("Failed to search: client went away");
    log_.Error().Err(e).Uint("bytes", read_).Msg("error searching");
    ObserveRetrieval(start_, "400");
  }
  // Refused for want of a descriptor for its files: nothing was read.
  void Refused() override { (void)stream_->Close(); }
  bool MayStall() const override { return stream_->MayStall(); }

 private:
  std::unique_ptr<Stream> stream_;
  uint64_t want_, read_ = 0;
  Clock::time_point start_;
  base::Logger log_;
  std::optional<base::Error> err_;
};

class StringsSource : public http::Source {
 public:
  StringsSource(std::unique_ptr<Stream> stream, uint32_t link, bool swapped, base::Logger log)
      : stream_(std::move(stream)), strings_(*stream_, link, swapped), log_(std::move(log)) {}
  base::IOResult Fill(base::MutableBytes room) override { return strings_.Read(room); }
  void End(bool whole) override {
    (void)stream_->Close();
    if (!whole) log_.Error().Err(base::Error("write to client failed", base::ErrorKind::IO)).Msg("error searching");
  }
  void Refused() override { (void)stream_->Close(); }
  bool MayStall() const override { return stream_->MayStall(); }

 private:
  std::unique_ptr<Stream> stream_;
  // Reads through a reference to the stream, so it must stay declared after stream_: built later,
  // destroyed earlier.
  StringsReader strings_;
  base::Logger log_;
};

class RangeSource : public http::Source {
 public:
  RangeSource(std::unique_ptr<Stream> stream, base::Logger log) : stream_(std::move(stream)), log_(std::move(log)) {}
  base::IOResult Fill(base::MutableBytes room) override {
    size_t n = vfs::CopyPCAPGlobalHeader(room, headerAt_);
    // The header may take several calls: its 24 bytes fill rooms of 10 as 10, 10, then 4 with 6
    // from the stream.
    if (n == room.size()) return {n, std::nullopt};
    base::IOResult r = stream_->Read(room.subspan(n));
    n += r.n;
    copied_ += r.n;
    // The normal end is passed on but not kept, so End logs only real failures.
    if (!r.ok() && !r.err->Is(base::ErrorKind::EndOfStream)) err_ = *r.err;
    return {n, r.err};
  }
  void End(bool) override {
    if (copied_ > 0) log_.Debug().Uint("bytes", copied_).Msg("wrote bytes");
    (void)stream_->Close();
    if (err_) log_.Error().Err(*err_).Msg("failed to search");
  }
  void Refused() override { (void)stream_->Close(); }

 private:
  std::unique_ptr<Stream> stream_;
  base::Logger log_;
  size_t headerAt_ = 0;
  uint64_t copied_ = 0;
  std::optional<base::Error> err_;
};

}  // namespace

std::shared_ptr<http::Source> DownloadBody(std::unique_ptr<Stream> stream, uint64_t want, Clock::time_point start,
                                           base::Logger log) {
  return std::make_shared<DownloadSource>(std::move(stream), want, start, std::move(log));
}

std::shared_ptr<http::Source> StringsBody(std::unique_ptr<Stream> stream, uint32_t link, bool swapped,
                                          base::Logger log) {
  return std::make_shared<StringsSource>(std::move(stream), link, swapped, std::move(log));
}

std::shared_ptr<http::Source> RangeBody(std::unique_ptr<Stream> stream, base::Logger log) {
  return std::make_shared<RangeSource>(std::move(stream), std::move(log));
}

}  // namespace retrieval::detail
