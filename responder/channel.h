// The queues between the capture readers, the forwarders and the handlers.
// Both wake on the shared stop signal, so no task blocks past a shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace parrystep {

// Waking a sleeping thread costs tens of microseconds on virtual machines,
// more than handling a frame, so a task that runs out of work first spins
// for a short while: under load the next item comes before it would have
// fallen asleep, and no wake-up is needed at all.
inline constexpr std::chrono::microseconds kSpinBudget{50};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Spins until `ready()` or the budget is spent; true when ready. After a
// short pause loop it yields on every round: the task that would make it
// ready is often queued on this same processor.
template <typename Ready>
bool spinUntil(Ready ready, const std::stop_token& st) {
  for (int i = 0; i < 64; ++i) {
    if (ready()) return true;
    cpuRelax();
  }
  const auto end = std::chrono::steady_clock::now() + kSpinBudget;
  for (;;) {
    if (ready()) return true;
    std::this_thread::yield();
    if (st.stop_requested() || std::chrono::steady_clock::now() >= end) return ready();
  }
}

enum class RecvStatus { Item, Closed, Stopped };

// A bounded queue that its producer closes when it has nothing more to give.
// The ring is allocated once; pushing and popping allocate nothing.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity)
      : ring_(capacity ? capacity : 1), lowWater_(ring_.size() / 2) {}

  // Waits for room; false when stopped or closed.
  bool send(T item, std::stop_token st) {
    std::unique_lock lk(mu_);
    if (!closed_ && count_ == ring_.size()) {
      lk.unlock();
      spinUntil([&] { return level_.load(std::memory_order_acquire) < ring_.size(); }, st);
      lk.lock();
    }
    while (!closed_ && count_ == ring_.size()) {
      ++sendersWaiting_;
      const bool ok = notFull_.wait(lk, st, [&] { return closed_ || count_ < ring_.size(); });
      --sendersWaiting_;
      if (!ok) return false;
    }
    if (closed_) return false;
    ring_[(head_ + count_) % ring_.size()] = std::move(item);
    setCount(count_ + 1);
    const bool wake = receiversWaiting_ > 0;
    lk.unlock();
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Items queued before the close are still handed out.
  RecvStatus receive(T& out, std::stop_token st) {
    spinUntil([&] { return level_.load(std::memory_order_acquire) > 0; }, st);
    std::unique_lock lk(mu_);
    while (!closed_ && count_ == 0) {
      ++receiversWaiting_;
      const bool ok = notEmpty_.wait(lk, st, [&] { return closed_ || count_ > 0; });
      --receiversWaiting_;
      if (!ok) return RecvStatus::Stopped;
    }
    if (count_ == 0) return RecvStatus::Closed;
    out = std::move(*ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    setCount(count_ - 1);
    // A full queue wakes its producer only once half of it has drained:
    // waking it for every free place would make the two take turns on one
    // processor, a wake-up per frame.
    const bool wake = sendersWaiting_ > 0 && count_ <= lowWater_;
    lk.unlock();
    if (wake) notFull_.notify_all();
    return RecvStatus::Item;
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      // Wakes spinning receivers; receive() checks closed_ under the lock.
      level_.store(ring_.size(), std::memory_order_release);
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  void setCount(std::size_t n) {
    count_ = n;
    if (!closed_) level_.store(n, std::memory_order_release);
  }

  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_, notFull_;
  std::vector<std::optional<T>> ring_;
  const std::size_t lowWater_;
  std::size_t head_ = 0, count_ = 0;
  int sendersWaiting_ = 0, receiversWaiting_ = 0;
  bool closed_ = false;
  // count_ for spinning without the lock; after the close it stays at a
  // value that ends every spin.
  std::atomic<std::size_t> level_{0};
};

// A queue of capacity 0: an item passes only from a sender to a receiver
// that takes it, so the forwarders never run ahead of the handlers. A sender
// that finds a receiver waiting hands the item straight to it and goes on
// without waiting for that receiver to be scheduled; only when every
// receiver is busy does the sender wait for one to come.
template <typename T>
class Rendezvous {
 public:
  // One receiving task's waiting place, made once per task so that waiting
  // allocates nothing. It has its own lock so that handing an item to one
  // idle receiver does not contend with the others.
  class Receiver {
   public:
    explicit Receiver(Rendezvous& q) : q_(q) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    std::optional<T> receive(std::stop_token st) { return q_.receive(*this, st); }

   private:
    friend class Rendezvous;
    Rendezvous& q_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::optional<T> item_;
    std::atomic<bool> filled_{false};  // item_ is set; read while spinning
    Receiver* next_ = nullptr;
  };

  // False when the stop came before a receiver took the item.
  bool send(T item, std::stop_token st) {
    std::unique_lock lk(mu_);
    if (!spinning_ && sleeping_) {
      // Waking a sleeping receiver costs far more than waiting a moment for
      // a busy one to come back and spin.
      lk.unlock();
      spinUntil([&] { return spinIdle_.load(std::memory_order_acquire) > 0; }, st);
      lk.lock();
    }
    for (;;) {
      if (Receiver* r = popIdle()) {
        lk.unlock();
        std::lock_guard rl(r->mu_);
        r->item_ = std::move(item);
        r->filled_.store(true, std::memory_order_release);
        // Under the receiver's lock: it cannot return, and its task end,
        // before this notification is done.
        r->cv_.notify_one();
        return true;
      }
      if (!slot_) break;
      if (!senderTurn_.wait(lk, st, [&] { return !slot_ || spinning_ || sleeping_; })) return false;
    }
    slot_ = std::move(item);
    const uint64_t ticket = ++offered_;
    auto taken = [&] { return taken_.load(std::memory_order_acquire) >= ticket; };
    lk.unlock();
    spinUntil(taken, st);
    lk.lock();
    if (!senderTurn_.wait(lk, st, taken)) {
      // Not taken: withdraw the offer so no receiver sees it after the stop.
      slot_.reset();
      --offered_;
      lk.unlock();
      senderTurn_.notify_all();
      return false;
    }
    return true;
  }

  std::optional<T> receive(Receiver& r, std::stop_token st) {
    bool spins;
    {
      std::unique_lock lk(mu_);
      if (slot_) {
        std::optional<T> item = std::move(slot_);
        slot_.reset();
        taken_.fetch_add(1, std::memory_order_release);
        lk.unlock();
        // Wakes the sender whose item this was and any sender waiting to offer.
        senderTurn_.notify_all();
        return item;
      }
      // The slot is empty, so no sender is waiting: the next one finds this
      // receiver. A few receivers spin, first in line for the next items;
      // more would take the processors from the tasks that produce them.
      spins = spinCount_ < kMaxSpinners;
      push(spins ? spinning_ : sleeping_, &r);
      if (spins) setSpinCount(spinCount_ + 1);
    }
    if (spins) {
      if (!spinUntil([&] { return r.filled_.load(std::memory_order_acquire); }, st)) {
        std::lock_guard lk(mu_);
        // Still unclaimed: go to sleep behind the receivers that spin.
        if (unlink(spinning_, &r)) {
          setSpinCount(spinCount_ - 1);
          push(sleeping_, &r);
        }
      }
    }
    std::unique_lock rl(r.mu_);
    if (!r.cv_.wait(rl, st, [&] { return r.item_.has_value(); })) {
      rl.unlock();
      {
        std::lock_guard lk(mu_);
        if (unlink(sleeping_, &r)) return std::nullopt;
        if (unlink(spinning_, &r)) {
          setSpinCount(spinCount_ - 1);
          return std::nullopt;
        }
      }
      // A sender claimed this receiver before the stop and is about to hand
      // its item over: wait for it, so the item is neither lost nor handed
      // to a receiver that is gone.
      rl.lock();
      r.cv_.wait(rl, [&] { return r.item_.has_value(); });
    }
    std::optional<T> item = std::move(r.item_);
    r.item_.reset();
    r.filled_.store(false, std::memory_order_relaxed);
    return item;
  }

  // For occasional receivers; a task that receives in a loop keeps a
  // Receiver of its own.
  std::optional<T> receive(std::stop_token st) {
    Receiver r(*this);
    return receive(r, st);
  }

 private:
  static constexpr int kMaxSpinners = 2;

  void setSpinCount(int n) {
    spinCount_ = n;
    spinIdle_.store(n, std::memory_order_release);
  }

  static void push(Receiver*& head, Receiver* r) {
    r->next_ = head;
    head = r;
  }

  static bool unlink(Receiver*& head, Receiver* r) {
    for (Receiver** p = &head; *p; p = &(*p)->next_) {
      if (*p == r) {
        *p = r->next_;
        return true;
      }
    }
    return false;
  }

  // A spinning receiver first (it takes the item at once), else the most
  // recently idle sleeping one (its caches are the warmest).
  Receiver* popIdle() {
    if (Receiver* r = spinning_) {
      spinning_ = r->next_;
      setSpinCount(spinCount_ - 1);
      return r;
    }
    Receiver* r = sleeping_;
    if (r) sleeping_ = r->next_;
    return r;
  }

  std::mutex mu_;
  std::condition_variable_any senderTurn_;
  std::optional<T> slot_;
  Receiver* spinning_ = nullptr;
  Receiver* sleeping_ = nullptr;
  int spinCount_ = 0;
  std::atomic<int> spinIdle_{0};  // spinCount_, for senders looking without the lock
  uint64_t offered_ = 0;
  std::atomic<uint64_t> taken_{0};
};

}  // namespace parrystep
