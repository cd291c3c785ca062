#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "store/s2/detail/block.h"
#include "store/s2/detail/format.h"
#include "store/s2/detail/index.h"
#include "store/s2/detail/pool.h"
#include "store/s2/detail/spin.h"
#include "store/s2/s2.h"

namespace store::s2 {

using detail::WorkerPool;

// Blocks live in a ring of concurrency+1 slots: up to `concurrency` are with
// the workers while the caller fills the next one. Finished blocks are
// written from the head of the ring only, which keeps the output in input
// order and keeps the sink on the caller's thread.
struct Writer::Impl {
  struct Slot final : WorkerPool::Task {
    Impl* owner = nullptr;
    std::unique_ptr<uint8_t[]> in;
    std::unique_ptr<uint8_t[]> out;
    size_t in_len = 0;
    size_t out_len = 0;
    int64_t uoffset = 0;
    std::atomic<bool> done{false};  // set under owner->mu, read with or without it

    void Run() override {
      out_len = detail::EncodeChunk(in.get(), in_len, out.get());
      Finish();
    }
    void Finish() {
      std::lock_guard lock(owner->mu);
      done.store(true, std::memory_order_release);
      // Notified under the lock: once the owner sees `done` it may free us.
      owner->cv.notify_all();
    }
  };

  WorkerPool& pool;
  Sink* sink;
  size_t block_size;
  unsigned concurrency;
  bool add_index;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Slot> slots;
  size_t head = 0;      // oldest block with the workers
  size_t inflight = 0;  // blocks with the workers (or done, not yet written)

  bool wrote_header = false;
  bool closed = false;
  Status error;
  int64_t uncompressed = 0;  // bytes taken by Write
  int64_t compressed = 0;    // bytes given to the sink
  detail::Index index;
  std::vector<uint8_t> index_buf;

  Impl(Sink* s, const WriterOptions& o)
      : pool(WorkerPool::Shared()),
        sink(s),
        block_size(std::clamp(o.block_size, kMinBlockSize, kMaxBlockSize)),
        // More blocks in flight than workers would only hold memory.
        concurrency(o.concurrency == 0 ? pool.size() : std::min(o.concurrency, pool.size())),
        add_index(o.add_index),
        slots(concurrency + 1) {
    for (auto& slot : slots) slot.owner = this;
    index.Reset(static_cast<int64_t>(block_size));
  }

  ~Impl() { WaitAll(); }

  Slot& Filling() { return slots[(head + inflight) % slots.size()]; }

  static bool IsDone(const Slot& s) { return s.done.load(std::memory_order_acquire); }

  Status Fail(Status st) {
    if (error.ok()) error = st;
    return error;
  }

  Status Emit(const uint8_t* p, size_t n) {
    Status st = sink->Write(p, n);
    if (!st.ok()) return Fail(std::move(st));
    compressed += static_cast<int64_t>(n);
    return {};
  }

  Status EnsureHeader() {
    if (wrote_header) return {};
    wrote_header = true;
    return Emit(detail::kStreamIdentifier, sizeof detail::kStreamIdentifier);
  }

  // Writes the head block; waits for it when `wait` is set. Returns false
  // when the head is not done yet (only without `wait`).
  bool WriteHead(bool wait, Status* st) {
    Slot& s = slots[head];
    if (wait && !IsDone(s)) {
      // Rather than sleep, compress our own blocks that no worker has
      // started yet, the head first; the thread hand-over costs about as
      // much as compressing a block.
      for (size_t k = 0; k < inflight && !IsDone(s); k++) {
        Slot& t = slots[(head + k) % slots.size()];
        if (pool.TryTake(&t)) t.Run();
      }
      detail::SpinUntil([&] { return IsDone(s); }, 50);
    }
    {
      std::unique_lock lock(mu);
      if (!s.done) {
        if (!wait) return false;
        cv.wait(lock, [&] { return s.done.load(); });
      }
    }
    head = (head + 1) % slots.size();
    inflight--;
    s.in_len = 0;
    if (!error.ok()) {
      *st = error;
      return true;
    }
    *st = EnsureHeader();
    if (st->ok()) {
      // The index maps the block's first byte to where its chunk starts.
      (void)index.Add(compressed, s.uoffset);
      *st = Emit(s.out.get(), s.out_len);
    }
    return true;
  }

  Status Submit() {
    Slot& s = Filling();
    const int64_t uoffset = uncompressed - static_cast<int64_t>(s.in_len);
    // One block at a time gains nothing from another thread.
    if (concurrency == 1) return EncodeAndEmit(s.in.get(), s.in_len, uoffset, s.out.get(), &s);
    Status st;
    // Writing the head leaves the filling slot where it is.
    if (inflight == concurrency && WriteHead(true, &st) && !st.ok()) return st;
    s.uoffset = uoffset;
    s.done = false;
    inflight++;
    pool.Submit(&s);
    return {};
  }

  // A whole block straight from the caller's memory, no copy: only when
  // compressing on this thread.
  Status WriteBlockInPlace(const uint8_t* p) {
    uncompressed += static_cast<int64_t>(block_size);
    return EncodeAndEmit(p, block_size, uncompressed - static_cast<int64_t>(block_size), Filling().out.get(), nullptr);
  }

  Status EncodeAndEmit(const uint8_t* in, size_t n, int64_t uoffset, uint8_t* out, Slot* slot) {
    Status st = EnsureHeader();
    if (!st.ok()) return st;
    bool stored = false;
    size_t len = detail::EncodeChunk(in, n, out, &stored);
    (void)index.Add(compressed, uoffset);
    st = Emit(out, len);
    if (st.ok() && stored) st = Emit(in, n);
    if (slot != nullptr) slot->in_len = 0;
    return st;
  }

  Status DrainAll() {
    Status st;
    while (inflight > 0) {
      WriteHead(true, &st);
      if (!st.ok()) return st;
    }
    return error;
  }

  void WaitAll() {
    std::unique_lock lock(mu);
    for (size_t k = 0; k < inflight; k++) {
      Slot& s = slots[(head + k) % slots.size()];
      cv.wait(lock, [&] { return s.done.load(); });
    }
  }

  Status Write(const uint8_t* p, size_t n) {
    if (closed) return {Code::kClosed, "s2: writer closed"};
    if (!error.ok()) return error;
    while (n > 0) {
      Slot& s = Filling();
      if (!s.in) {
        s.in.reset(new uint8_t[block_size]);
        s.out.reset(new uint8_t[detail::MaxChunkLen(block_size)]);
      }
      if (concurrency == 1 && s.in_len == 0 && n >= block_size) {
        Status st = WriteBlockInPlace(p);
        if (!st.ok()) return st;
        p += block_size;
        n -= block_size;
        continue;
      }
      size_t take = std::min(n, block_size - s.in_len);
      std::memcpy(s.in.get() + s.in_len, p, take);
      s.in_len += take;
      uncompressed += static_cast<int64_t>(take);
      p += take;
      n -= take;
      if (s.in_len == block_size) {
        Status st = Submit();
        if (!st.ok()) return st;
      }
    }
    // Pass on what the workers finished meanwhile, so output trickles out
    // between flushes instead of piling up.
    Status st;
    while (inflight > 0 && WriteHead(false, &st)) {
      if (!st.ok()) return st;
    }
    return {};
  }

  Status FlushBlocks() {
    if (!error.ok()) return error;
    if (Filling().in_len > 0) {
      Status st = Submit();
      if (!st.ok()) return st;
    }
    return DrainAll();
  }

  Status Flush() {
    if (closed) return {Code::kClosed, "s2: writer closed"};
    Status st = FlushBlocks();
    if (!st.ok()) return st;
    st = sink->Flush();
    if (!st.ok()) return Fail(std::move(st));
    return {};
  }

  Status Close() {
    if (closed) return {Code::kClosed, "s2: writer closed"};
    Status st = FlushBlocks();
    closed = true;
    if (!st.ok()) return st;
    st = EnsureHeader();
    if (!st.ok()) return st;
    if (add_index) {
      index_buf.clear();
      index.AppendTo(&index_buf, uncompressed, compressed);
      st = Emit(index_buf.data(), index_buf.size());
      if (!st.ok()) return st;
    }
    st = sink->Flush();
    if (!st.ok()) return Fail(std::move(st));
    return {};
  }
};

Writer::Writer(Sink* sink, WriterOptions options) : impl_(std::make_unique<Impl>(sink, options)) {}
Writer::~Writer() = default;

Status Writer::Write(const void* data, size_t n) { return impl_->Write(static_cast<const uint8_t*>(data), n); }
Status Writer::Flush() { return impl_->Flush(); }
Status Writer::Close() { return impl_->Close(); }
uint64_t Writer::uncompressed_size() const { return static_cast<uint64_t>(impl_->uncompressed); }
uint64_t Writer::compressed_size() const { return static_cast<uint64_t>(impl_->compressed); }

}  // namespace store::s2
