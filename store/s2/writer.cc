#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "s2/detail/block.h"
#include "s2/detail/format.h"
#include "s2/detail/index.h"
#include "s2/detail/pool.h"
#include "s2/detail/spin.h"
#include "s2/s2.h"

namespace s2 {

using detail::WorkerPool;

namespace {

// A block's input and output buffers.
struct SlotMemory {
  std::unique_ptr<uint8_t[]> in;
  std::unique_ptr<uint8_t[]> out;
};

// Slot buffers kept for the next writer: every segment gets a writer of
// its own, and fresh memory costs a page fault per page on first touch, on
// the caller's and on the workers' side, for as long as a block takes to
// compress. What is kept is bounded in bytes; the rest goes back at once.
class SlotMemoryCache {
 public:
  static constexpr size_t kKeepBytes = 32 << 20;

  static SlotMemoryCache& Shared() {
    // Never destroyed: writers may end during exit.
    static SlotMemoryCache* c = new SlotMemoryCache();
    return *c;
  }

  static size_t Cost(size_t block) { return block + detail::MaxChunkLen(block); }

  SlotMemory Take(size_t block) {
    {
      std::lock_guard lock(mu_);
      for (size_t i = free_.size(); i-- > 0;) {
        if (free_[i].first != block) continue;
        SlotMemory m = std::move(free_[i].second);
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
        bytes_ -= Cost(block);
        return m;
      }
    }
    return {std::unique_ptr<uint8_t[]>(new uint8_t[block]),
            std::unique_ptr<uint8_t[]>(new uint8_t[detail::MaxChunkLen(block)])};
  }

  void Give(size_t block, SlotMemory m) {
    if (!m.in) return;
    std::lock_guard lock(mu_);
    if (bytes_ + Cost(block) > kKeepBytes) return;  // freed on return
    bytes_ += Cost(block);
    free_.emplace_back(block, std::move(m));
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<size_t, SlotMemory>> free_;
  size_t bytes_ = 0;
};

}  // namespace

// Blocks live in a ring of slots. The caller fills one slot at a time; a
// filled block waits "ready" until fewer than `concurrency` of this writer's
// blocks are with the pool, and a worker that finishes one block goes on
// with the next ready one itself (back through the pool only when other
// writers' blocks wait there), so the pipeline keeps moving while the
// caller is busy or asleep. More slots than `concurrency` give the caller
// that slack. Finished blocks are written from the head of the ring only:
// the output stays in input order and the sink is used only on the
// caller's thread.
struct Writer::Impl {
  enum class State { kFree, kReady, kRunning, kDone };

  struct Slot final : WorkerPool::Task {
    Impl* owner = nullptr;
    SlotMemory mem;
    uint8_t* in = nullptr;
    uint8_t* out = nullptr;
    size_t in_len = 0;
    size_t out_len = 0;
    int64_t uoffset = 0;
    State state = State::kFree;  // guarded by owner->mu
    std::atomic<bool> done{false};  // mirrors kDone, for polling without the lock

    void Run() override {
      for (Slot* s = this;;) {
        const auto t0 = std::chrono::steady_clock::now();
        s->out_len = detail::EncodeChunk(s->in, s->in_len, s->out);
        s->owner->NoteBlockTime(std::chrono::steady_clock::now() - t0);
        Slot* next = s->owner->Finished(s, /*by_worker=*/true);
        if (next == nullptr) return;
        // `next` keeps the owner alive (it counts as running) until it is
        // done. Straight on with it, unless other writers' blocks wait.
        if (next->owner->pool.Queued()) {
          next->owner->pool.Submit(next);
          return;
        }
        s = next;
      }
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
  bool waiting = false;  // the caller sleeps on cv; guarded by mu
  // How long a worker takes for a block, smoothed; starts at 2 ns a byte.
  std::atomic<int64_t> block_ns;

  bool wrote_header = false;
  bool closed = false;
  Status error;
  int64_t uncompressed = 0;  // bytes taken by Write
  int64_t compressed = 0;    // bytes given to the sink
  int64_t emitted_u = 0;     // uncompressed bytes of the blocks given to the sink
  size_t held = 0;           // bytes of the slots' buffers
  detail::Index index;
  std::vector<uint8_t> index_buf;

  Impl(Sink* s, const WriterOptions& o)
      : pool(WorkerPool::Shared()),
        sink(s),
        block_size(std::clamp(o.block_size, kMinBlockSize, kMaxBlockSize)),
        // More blocks at once than workers would only hold memory.
        concurrency(o.concurrency == 0 ? pool.size() : std::min(o.concurrency, pool.size())),
        add_index(o.add_index),
        slots(concurrency + Extra(concurrency, block_size) + 1),
        block_ns(2 * static_cast<int64_t>(block_size)) {
    for (auto& slot : slots) slot.owner = this;
    index.Reset(static_cast<int64_t>(block_size));
  }

  ~Impl() {
    std::unique_lock lock(mu);
    stopping = true;  // ready blocks stay where they are
    waiting = true;
    cv.wait(lock, [&] { return running == 0; });
    for (auto& slot : slots) SlotMemoryCache::Shared().Give(block_size, std::move(slot.mem));
  }

  // Slots beyond those with the workers: filled blocks that wait for a
  // worker, so that the workers go on while the caller is away and while
  // one of them is slow with the head (output stays in order). Up to twice
  // the workers, as far as kSlackBytes of input allows.
  static constexpr size_t kSlackBytes = 1 << 20;
  static unsigned Extra(unsigned c, size_t block) {
    const size_t by_bytes = kSlackBytes / block;
    return static_cast<unsigned>(std::clamp<size_t>(by_bytes, std::min(c, 4u), 2 * size_t{c}));
  }

  void NoteBlockTime(std::chrono::steady_clock::duration d) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    const int64_t old = block_ns.load(std::memory_order_relaxed);
    block_ns.store(old + (ns - old) / 8, std::memory_order_relaxed);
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
    if (waiting) cv.notify_all();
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

  // Waits until the head block is compressed. The caller compresses a
  // block itself when that costs the workers nothing: a head that no worker
  // has started (the pool busy with other writers' blocks), or a ready
  // block while some pool thread is idle. Taking a block from busy workers
  // would leave them without new input for as long as it takes, so
  // otherwise it waits, for about one block's time: a head later than that
  // means the workers' processors are taken by others, and then the caller
  // compresses ready blocks while it waits.
  void WaitForHead(Slot& h) {
    bool overdue = false;
    for (;;) {
      Slot* mine = nullptr;
      bool counted = false;
      {
        std::lock_guard lock(mu);
        if (h.state == State::kDone) return;
        if (overdue || pool.Active() < pool.size()) {
          mine = OldestReady();
          if (mine != nullptr) mine->state = State::kRunning;
        }
      }
      if (mine == nullptr && pool.TryTake(&h)) {
        mine = &h;
        counted = true;  // it was with the pool
      }
      if (mine != nullptr) {
        mine->out_len = detail::EncodeChunk(mine->in, mine->in_len, mine->out);
        Slot* next = Finished(mine, /*by_worker=*/counted);
        if (next != nullptr) pool.Submit(next);
        continue;
      }
      // Waiting busily is worth it only on a processor no worker needs: a
      // caller that spins while every pool thread works takes a processor
      // from one of them, and if that one holds the head, all wait for it.
      if (pool.Active() < pool.size() &&
          detail::SpinUntil([&] { return h.done.load(std::memory_order_acquire); }, 50)) {
        return;
      }
      std::unique_lock lock(mu);
      waiting = true;
      bool done = cv.wait_for(lock, std::chrono::nanoseconds(block_ns.load(std::memory_order_relaxed)),
                              [&] { return h.state == State::kDone; });
      waiting = false;
      if (done) return;
      overdue = true;
    }
  }

  // Writes the head block, waiting for it when `wait` is set. Returns false
  // when the head is not done (only without `wait`).
  bool WriteHead(bool wait, Status* st) {
    Slot& h = At(0);
    if (!h.done.load(std::memory_order_acquire)) {
      if (!wait) return false;
      WaitForHead(h);
    }
    *st = error;
    if (st->ok()) *st = EnsureHeader();
    if (st->ok()) {
      // The index maps the block's first byte to where its chunk starts.
      (void)index.Add(compressed, h.uoffset);
      *st = Emit(h.out, h.out_len);
      if (st->ok()) emitted_u = h.uoffset + static_cast<int64_t>(h.in_len);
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
    if (concurrency == 1) return EncodeAndEmit(s.in, s.in_len, uoffset, s.out, &s);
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
    return EncodeAndEmit(p, block_size, uncompressed - static_cast<int64_t>(block_size), Filling().out, nullptr);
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
    if (st.ok()) emitted_u = uoffset + static_cast<int64_t>(n);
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
        s.mem = SlotMemoryCache::Shared().Take(block_size);
        s.in = s.mem.in.get();
        s.out = s.mem.out.get();
        held += SlotMemoryCache::Cost(block_size);
      }
      if (concurrency == 1 && s.in_len == 0 && n >= block_size) {
        Status st = WriteBlockInPlace(p);
        if (!st.ok()) return st;
        p += block_size;
        n -= block_size;
        continue;
      }
      size_t take = std::min(n, block_size - s.in_len);
      std::memcpy(s.in + s.in_len, p, take);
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

  Status Provisional(std::vector<uint8_t>* chunk) {
    chunk->clear();
    if (closed) return {Code::kClosed, "s2: writer closed"};
    if (!error.ok()) return error;
    Status st = DrainAll();
    if (!st.ok()) return st;
    if (uncompressed == 0) return {};
    st = EnsureHeader();
    if (!st.ok()) return st;
    Slot& s = Filling();
    if (s.in_len == 0) return {};
    chunk->resize(detail::MaxChunkLen(s.in_len));
    bool stored = false;
    chunk->resize(detail::EncodeChunk(s.in, s.in_len, chunk->data(), &stored));
    if (stored) chunk->insert(chunk->end(), s.in, s.in + s.in_len);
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

size_t Writer::MostPending(const WriterOptions& o) {
  WorkerPool& pool = WorkerPool::Shared();
  const size_t block = std::clamp(o.block_size, kMinBlockSize, kMaxBlockSize);
  const unsigned c = o.concurrency == 0 ? pool.size() : std::min(o.concurrency, pool.size());
  const size_t slots = c + Impl::Extra(c, block) + 1;
  // Entries about a MiB apart, with room for every flush of a long-lived
  // segment: a few thousand entries of up to 20 bytes.
  constexpr size_t kIndexBound = 256 << 10;
  return sizeof detail::kStreamIdentifier + slots * detail::MaxChunkLen(block) + (o.add_index ? kIndexBound : 0);
}

Writer::Writer(Sink* sink, WriterOptions options) : impl_(std::make_unique<Impl>(sink, options)) {}
Writer::~Writer() = default;

Status Writer::Write(const void* data, size_t n) { return impl_->Write(static_cast<const uint8_t*>(data), n); }
Status Writer::Flush() { return impl_->Flush(); }
Status Writer::Close() { return impl_->Close(); }
Status Writer::Provisional(std::vector<uint8_t>* chunk) { return impl_->Provisional(chunk); }
uint64_t Writer::emitted_uncompressed() const { return static_cast<uint64_t>(impl_->emitted_u); }

void FillPadding(uint8_t* p, size_t n) {
  p[0] = detail::kChunkPadding;
  const size_t len = n - detail::kChunkHeaderLen;
  p[1] = static_cast<uint8_t>(len);
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len >> 16);
  std::memset(p + detail::kChunkHeaderLen, 0, len);
}
uint64_t Writer::uncompressed_size() const { return static_cast<uint64_t>(impl_->uncompressed); }
uint64_t Writer::compressed_size() const { return static_cast<uint64_t>(impl_->compressed); }
size_t Writer::memory_held() const { return impl_->held; }

}  // namespace s2
