/*
 * Reads records from a connection's descriptor through a small buffer, and bounds the memory that
 * half-read records take across connections. Next() parses a header straight from the buffer when
 * it is whole and valid, else field by field, then hands over to ReadPayload(). A payload that is
 * not fully buffered must first get room from the shared RecordBudget, which may block the
 * connection's thread. That share stays with the reader until the caller takes it, the next
 * payload begins or the reader is destroyed, so the budget must outlive its readers.
 */
#include "ingest/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/byteorder.h"
#include "base/valuefmt.h"

namespace ingest {

// Every access to used_ and waiters_ is sequentially consistent: a release
// that finds no waiter must leave its room to a waiter that counted itself
// just then, which then sees it.
bool RecordBudget::TakeIfFits(size_t n) {
  // A failed exchange reloads `used`, so the fit is tested again on the fresh value. With a budget
  // of 100 and nothing used, a request for 150 passes and leaves 150 used; later requests then
  // fail until enough is released.
  size_t used = used_.load();
  while (used == 0 || used + n <= budget_) {
    if (used_.compare_exchange_weak(used, used + n)) return true;
  }
  return false;
}

bool RecordBudget::Acquire(size_t n) {
  if (interrupted_.load()) return false;
  if (waiters_.load() == 0 && TakeIfFits(n)) return true;
  std::unique_lock<std::mutex> lock(mu_);
  if (interrupted_) return false;
  // Counted first, so that a release from now on looks for waiters; one
  // that came before has left its room to be found here.
  waiters_.fetch_add(1);
  // Newcomers may not overtake the queue, even when their smaller request would fit.
  if (waiting_.empty() && TakeIfFits(n)) {
    waiters_.fetch_sub(1);
    return true;
  }
  Waiter w;
  w.n = n;
  waiting_.push_back(&w);
  w.cv.wait(lock, [&] { return w.granted || interrupted_.load(); });
  // Interrupt() leaves the queue as it is, so an ungranted waiter must take its own entry out
  // before `w` goes out of scope. A granted one was already removed by Grant(), and its grant
  // stands even if an interrupt came too: the caller owes a Release().
  if (!w.granted) waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &w));
  waiters_.fetch_sub(1);
  return w.granted;
}

void RecordBudget::Grant() {
  while (!waiting_.empty()) {
    Waiter* w = waiting_.front();
    // Stops at the first waiter that does not fit, so a large request is not starved by small ones
    // behind it. With a budget of 100 and 60 used, waiters for 50 and 10 both stay.
    if (!TakeIfFits(w->n)) return;
    w->granted = true;
    waiting_.pop_front();
    // Notified under mu_: the waiter cannot return, and so destroy its condition variable, before
    // the lock is released.
    w->cv.notify_one();
  }
}

// Unlike Acquire(), this never lets an oversized request through on an empty budget, and it yields
// to anyone waiting.
bool RecordBudget::TryAcquire(size_t n) {
  if (interrupted_.load() || waiters_.load() != 0) return false;
  size_t used = used_.load();
  while (used + n <= budget_) {
    if (used_.compare_exchange_weak(used, used + n)) return true;
  }
  return false;
}

void RecordBudget::Release(size_t n) {
  used_.fetch_sub(n);
  if (waiters_.load() == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!interrupted_) Grant();
}

void RecordBudget::Interrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set under mu_, so that a waiter cannot test the flag, miss the change and then sleep through
  // the notification.
  interrupted_ = true;
  for (Waiter* w : waiting_) w->cv.notify_one();
}

size_t RecordBudget::Used() const { return used_.load(); }

size_t RecordBudget::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

// The size is compared while still signed, so a negative one becomes 16 rather than a huge
// unsigned value.
SKERRYReader::SKERRYReader(int fd, int64_t bufferSize, RecordBudget* budget)
    : fd_(fd), budget_(budget), size_(bufferSize < 16 ? 16 : static_cast<size_t>(bufferSize)) {
  buf_.reset(new uint8_t[size_]);
}

SKERRYReader::~SKERRYReader() {
  if (budget_ && grown_ + charge_ > 0) budget_->Release(grown_ + charge_);
}

base::Status SKERRYReader::Fill() {
  if (r_ == w_) {
    r_ = w_ = 0;
    // Growth happens only while the buffer is empty, so no bytes need moving. A 4096-byte buffer
    // asks the budget for the 61440 bytes it adds. If refused, the count restarts, and four more
    // full reads must pass before it asks again.
    if (fullReads_ >= 4 && size_ < kBusyReadBuffer) {
      size_t more = kBusyReadBuffer - size_;
      if (!budget_ || budget_->TryAcquire(more)) {
        buf_.reset(new uint8_t[kBusyReadBuffer]);
        size_ = kBusyReadBuffer;
        grown_ = budget_ ? more : 0;
      }
      fullReads_ = 0;
    }
  }
  for (;;) {
    size_t want = size_ - w_;
    ssize_t n = ::read(fd_, buf_.get() + w_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("read from the capture process", errno);
    }
    if (n == 0) return base::EndOfStream();
    w_ += static_cast<size_t>(n);
    fullReads_ = static_cast<size_t>(n) == want ? fullReads_ + 1 : 0;
    Counted();
    return base::Ok();
  }
}

base::Result<size_t> SKERRYReader::ReadSome(uint8_t* dst, size_t n) {
  if (r_ == w_) {
    // A request at least as large as the empty buffer skips it, which saves a copy.
    if (n >= size_) {
      for (;;) {
        ssize_t got = ::read(fd_, dst, n);
        if (got < 0) {
          if (errno == EINTR) continue;
          return base::SysError("read from the capture process", errno);
        }
        if (got == 0) return base::EndOfStream();
        Counted();
        return static_cast<size_t>(got);
      }
    }
    BASE_RETURN_IF_ERROR(Fill());
  }
  size_t k = std::min(n, w_ - r_);
  std::memcpy(dst, buf_.get() + r_, k);
  r_ += k;
  return k;
}

base::Status SKERRYReader::ReadFull(uint8_t* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto got = ReadSome(dst + done, n - done);
    if (!got.ok()) {
      // An end after some bytes is a cut-off value, not a clean end of stream.
      if (got.error().Is(base::EndOfStream()) && done > 0) return base::UnexpectedEnd();
      return got.error();
    }
    done += *got;
  }
  return base::Ok();
}

base::Status SKERRYReader::Discard(size_t n) {
  while (n > 0) {
    if (r_ == w_) BASE_RETURN_IF_ERROR(Fill());
    size_t k = std::min(n, w_ - r_);
    r_ += k;
    n -= k;
  }
  return base::Ok();
}

namespace {

base::Error Reading(const base::Error& cause) { return base::Wrap(cause, "Error reading"); }

}  // namespace

// Needs the first 8 bytes to learn the size, held in bytes 4 to 7. A record larger than the buffer
// never counts as whole.
bool SKERRYReader::HasWholeRecord() const {
  size_t have = w_ - r_;
  if (have < 8) return false;
  uint32_t size = base::Le32(buf_.get() + r_ + 4);
  return size >= kRecordHeaderSize && have >= size;
}

base::Result<uint32_t> SKERRYReader::ReadUint32() {
  uint8_t b[4];
  base::Status s = ReadFull(b, 4);
  if (!s.ok()) return Reading(s.error());
  return base::Le32(b);
}

// A header whole in the buffer and free of faults is taken in one go; any
// other goes the field-by-field way, which words each fault.
bool SKERRYReader::ParseHeaderInPlace(Packet& p, uint32_t* size) {
  // Neither `p` nor r_ changes until every check has passed, so after a false return the
  // field-by-field way reads the same bytes again.
  if (w_ - r_ < kRecordHeaderSize) return false;
  const uint8_t* h = buf_.get() + r_;
  if (std::memcmp(h, kRecordMagic.data(), kRecordMagic.size()) != 0) return false;
  *size = base::Le32(h + 4);
  if (*size > kMaxRecordSize || *size < kRecordHeaderSize) return false;
  const void* nul = std::memchr(h + 16, 0, kUIDFieldSize);
  if (nul == nullptr) return false;
  p.Pkts = base::Le32(h + 12);
  p.UID.assign(reinterpret_cast<const char*>(h + 16),
               static_cast<size_t>(static_cast<const uint8_t*>(nul) - (h + 16)));
  r_ += kRecordHeaderSize;
  return true;
}

base::Status SKERRYReader::ReadPayload(Packet& p, size_t payload) {
  // Given back before asking for more: a reader waiting while it held an old share could be
  // waiting on itself.
  if (budget_ && charge_ > 0) {
    budget_->Release(charge_);  // the last record's, never taken
    charge_ = 0;
  }
  // These bytes already sit in the reader's buffer, so no wait and no charge is needed. An empty
  // payload also ends here, without a read.
  if (w_ - r_ >= payload) {
    p.Data.Reserve(payload);
    std::memcpy(p.Data.data(), buf_.get() + r_, payload);
    r_ += payload;
    return base::Ok();
  }
  // Charged for the buffer the record will occupy, whether the packet's
  // buffer has room already or gets a new one.
  size_t charge = budget_ ? std::max(p.Data.capacity(), PacketBuffer::CapacityFor(payload)) : 0;
  if (budget_ && !budget_->Acquire(charge)) {
    return base::Error("Error reading: the receiver is stopping", base::ErrorKind::Cancelled);
  }
  p.Data.Reserve(payload);
  base::Status s = ReadFull(p.Data.data(), payload);
  if (!s.ok()) {
    // Its buffer goes before its share of the budget, so that the budget
    // bounds the memory.
    p.Data.Shrink(Packet::kInitialCapacity);
    if (budget_) budget_->Release(charge);
    return Reading(s.error());
  }
  charge_ = charge;
  return base::Ok();
}

base::Status SKERRYReader::Next(Packet& p) {
  uint32_t fastSize = 0;
  if (ParseHeaderInPlace(p, &fastSize)) {
    size_t payload = fastSize - kRecordHeaderSize;
    BASE_RETURN_IF_ERROR(ReadPayload(p, payload));
    p.Data.SetSize(payload);
    p.receivedAt = std::chrono::steady_clock::now();
    return base::Ok();
  }
  uint8_t magic[4];
  if (base::Status s = ReadFull(magic, 4); !s.ok()) return Reading(s.error());
  if (std::memcmp(magic, kRecordMagic.data(), kRecordMagic.size()) != 0) {
    return base::Errorf("invalid magic: {} {:02x}{:02x}{:02x}{:02x}",
                        base::FormatV(std::vector<int>{magic[0], magic[1], magic[2], magic[3]}),
                        magic[0], magic[1], magic[2], magic[3]);
  }
  auto size = ReadUint32();
  if (!size.ok()) return Reading(size.error());
  if (*size > kMaxRecordSize) return base::Errorf("Error reading, size too large: {}", *size);
  if (base::Status s = Discard(4); !s.ok()) return Reading(s.error());
  auto pkts = ReadUint32();
  if (!pkts.ok()) return Reading(pkts.error());
  p.Pkts = *pkts;
  uint8_t uid[kUIDFieldSize];
  if (base::Status s = ReadFull(uid, sizeof uid); !s.ok()) return Reading(s.error());
  const void* nul = std::memchr(uid, 0, sizeof uid);
  if (nul == nullptr) return base::Error("Error reading: UID not null terminated");
  // assign() reuses the string's storage: no allocation once it has grown.
  p.UID.assign(reinterpret_cast<const char*>(uid),
               static_cast<size_t>(static_cast<const uint8_t*>(nul) - uid));
  // Must precede the subtraction below, which would wrap around for a size smaller than the
  // header.
  if (*size < kRecordHeaderSize) return base::Errorf("Error reading: invalid size: {}", *size);
  size_t payload = *size - kRecordHeaderSize;
  BASE_RETURN_IF_ERROR(ReadPayload(p, payload));
  p.Data.SetSize(payload);
  p.receivedAt = std::chrono::steady_clock::now();
  return base::Ok();
}

}  // namespace ingest

