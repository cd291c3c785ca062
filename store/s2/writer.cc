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

// Blocks live in a ring of slots. The caller fills one slot at a time; a
// filled block waits "ready" until fewer than `concurrency` of this writer's
// blocks are with the pool, and a worker that finishes one block hands the
// next ready one straight back to the pool, so the pipeline keeps moving
// while the caller is busy or asleep. A few more slots than `concurrency`
// give the caller that slack. Finished blocks are written from the head of
// the ring only: the output stays in input order and the sink is used only
// on the caller's thread.
struct Writer::Impl {
  enum class State { kFree, kReady, kRunning, kDone };

  struct Slot final : WorkerPool::Task {
    Impl* owner = nullptr;
    std::unique_ptr<uint8_t[]> in;
    std::unique_ptr<uint8_t[]> out;
    size_t in_len = 0;
    size_t out_len = 0;
    int64_t uoffset = 0;
    State state = State::kFree;  // guarded by owner->mu
    std::atomic<bool> done{false};  // mirrors kDone, for polling without the lock

    void Run() override {
      out_len = detail::EncodeChunk(in.get(), in_len, out.get());
      Slot* next = owner->Finished(this, /*by_worker=*/true);
      // `next` keeps the owner alive (it counts as running) until it is done.
      if (next != nullptr) WorkerPool::Shared().Submit(next);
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
  size_t head = 0;      // oldest slot not free; changed under mu
  size_t pending = 0;   // slots not free (ready, running or done); changed under mu
  unsigned running = 0; // slots with the pool; guarded by mu
  bool stopping = false;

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
        // More blocks at once than workers would only hold memory.
        concurrency(o.concurrency == 0 ? pool.size() : std::min(o.concurrency, pool.size())),
        add_index(o.add_index),
        slots(concurrency + std::min(concurrency, 4u) + 1) {
    for (auto& slot : slots) slot.owner = this;
    index.Reset(static_cast<int64_t>(block_size));
  }

  ~Impl() {
    std::unique_lock lock(mu);
    stopping = true;  // ready blocks stay where they are
    cv.wait(lock, [&] { return running == 0; });
  }

  Slot& At(size_t k) { return slots[(head + k) % slots.size()]; }
  Slot& Filling() { return At(pending); }

  // Marks `s` done and picks the next ready block for the pool, if any.
  // Called with mu unlocked.
  Slot* Finished(Slot* s, bool by_worker) {
    std::lock_guard lock(mu);
    s->state = State::kDone;
    s->done.store(true, std::memory_order_release);
    Slot* next = nullptr;
    if (by_worker) {
      next = stopping ? nullptr : OldestReady();
      if (next != nullptr) {
        next->state = State::kRunning;
      } else {
        running--;
      }
    }
    // Under the lock: once the owner sees the state it may free everything.
    cv.notify_all();
    return next;
  }

  Slot* OldestReady() {
    for (size_t k = 0; k < pending; k++) {
      if (At(k).state == State::kReady) return &At(k);
    }
    return nullptr;
  }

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

  // Writes the head block; waits for it when `wait` is set, compressing
  // ready blocks itself meanwhile. Returns false when the head is not done
  // (only without `wait`).
  bool WriteHead(bool wait, Status* st) {
    Slot& h = At(0);
    if (!h.done.load(std::memory_order_acquire)) {
      if (!wait) return false;
      for (;;) {
        Slot* mine = nullptr;
        {
          std::lock_guard lock(mu);
          if (h.state == State::kDone) break;
          mine = OldestReady();
          if (mine != nullptr) mine->state = State::kRunning;
        }
        if (mine == nullptr) break;
        mine->out_len = detail::EncodeChunk(mine->in.get(), mine->in_len, mine->out.get());
        Finished(mine, /*by_worker=*/false);
      }
      // The head is with a worker: it is due within one block's time.
      if (!detail::SpinUntil([&] { return h.done.load(std::memory_order_acquire); }, 200)) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return h.state == State::kDone; });
      }
    }
    *st = error;
    if (st->ok()) *st = EnsureHeader();
    if (st->ok()) {
      // The index maps the block's first byte to where its chunk starts.
      (void)index.Add(compressed, h.uoffset);
      *st = Emit(h.out.get(), h.out_len);
    }
    h.done.store(false, std::memory_order_relaxed);
    h.in_len = 0;
    {
      // Workers look for ready blocks through head and pending.
      std::lock_guard lock(mu);
      h.state = State::kFree;
      head = (head + 1) % slots.size();
      pending--;
    }
    return true;
  }

  Status Submit() {
    Slot& s = Filling();
    const int64_t uoffset = uncompressed - static_cast<int64_t>(s.in_len);
    // One block at a time gains nothing from another thread.
    if (concurrency == 1) return EncodeAndEmit(s.in.get(), s.in_len, uoffset, s.out.get(), &s);
    s.uoffset = uoffset;
    bool dispatch = false;
    {
      std::lock_guard lock(mu);
      pending++;
      if (running < concurrency) {
        running++;
        s.state = State::kRunning;
        dispatch = true;
      } else {
        s.state = State::kReady;
      }
    }
    if (dispatch) pool.Submit(&s);
    Status st;
    // The next block needs a free slot.
    while (pending == slots.size()) {
      WriteHead(true, &st);
      if (!st.ok()) return st;
    }
    return {};
  }

  // A whole block straight from the caller's memory, no copy: only when
  // compressing on this thread.
  Status WriteBlockInPlace(const uint8_t* p) {
    uncompressed += static_cast<int64_t>(block_size);
    return EncodeAndEmit(p, block_size, uncompressed - static_cast<int64_t>(block_size), Filling().out.get(), nullptr);
  }

  Status EncodeAndEmit(const uint8_t* in, size_t n, int64_t uoffset, uint8_t* out, Slot* slot) {
    if (slot != nullptr) slot->in_len = 0;
    Status st = EnsureHeader();
    if (!st.ok()) return st;
    bool stored = false;
    size_t len = detail::EncodeChunk(in, n, out, &stored);
    (void)index.Add(compressed, uoffset);
    st = Emit(out, len);
    if (st.ok() && stored) st = Emit(in, n);
    return st;
  }

  Status DrainAll() {
    Status st;
    while (pending > 0) {
      WriteHead(true, &st);
      if (!st.ok()) return st;
    }
    return error;
  }

  Status Write(const uint8_t* p, size_t n) {
    if (closed) return {Code::kClosed, "s2: writer closed"};
    if (!error.ok()) return error;
    while (n > 0) {
      Slot& s = Filling();
      if (!s.out) {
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
    while (pending > 0 && WriteHead(false, &st)) {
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
