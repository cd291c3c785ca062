// The queues between the capture readers, the forwarders and the handlers.
// A task that has to wait sleeps in the kernel on a word of its own (a
// futex) until the task it waits for changes that word; nothing spins or
// yields. Every wait also ends on the stop signal, so no task blocks past a
// shutdown.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace parrystep {

// Sleeps while `word` still holds `seen`; returns at once when it does not,
// and may return early for no reason, so callers check their condition again.
inline void futexWait(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
          nullptr, 0);
}

// Wakes up to `n` threads sleeping on `word`. It reads nothing at that
// address, so a waker may call it after its last store to an object that
// the woken thread is then free to destroy.
inline void futexWake(std::atomic<uint32_t>& word, int n) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr,
          0);
}

// Changes `word` and wakes everyone sleeping on it once a stop is
// requested. It stays registered with the stop signal for as long as the
// same token is watched: registering with a stop signal for every wait
// would have the waiting tasks contend for the stop signal's lock.
class StopWake {
 public:
  // Bits 0 and 1 of a word stay free for the state it signals.
  static constexpr uint32_t kTick = 4;

  explicit StopWake(std::atomic<uint32_t>& word) : word_(word) {}
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

  void watch(const std::stop_token& st) {
    if (callback_ && st == token_) return;
    callback_.reset();
    token_ = st;
    callback_.emplace(st, Bump{&word_});
  }

 private:
  struct Bump {
    std::atomic<uint32_t>* word;
    void operator()() const noexcept {
      word->fetch_add(kTick, std::memory_order_release);
      futexWake(*word, INT_MAX);
    }
  };
  std::atomic<uint32_t>& word_;
  std::stop_token token_;
  std::optional<std::stop_callback<Bump>> callback_;
};

enum class RecvStatus { Item, Closed, Stopped };

// A bounded queue from one producing task to one consuming task, which the
// producer closes when it has nothing more to give. Neither side takes a
// lock, so the consumer can never hold the producer up (a capture reader
// must never wait for anyone while frames arrive); a side waits only for an
// empty or a full queue. The ring is allocated once; pushing and popping
// allocate nothing. T must be default-constructible.
//
// A consumer that waits on an empty queue may leave a stand-in: what it
// would do with the next item, which the producer then does itself rather
// than queue the item and wake the consumer. The stand-in may decline, and
// the item is queued as usual. It runs only while nothing is queued, so
// items keep their order, and a consumer that stops waiting takes it back
// first, waiting for it to return if the producer is using it.
template <typename T>
class Channel {
 public:
  class StandIn {
   public:
    // True when it has taken `item`; false leaves `item` to be queued.
    // `more` tells that the producer has further items at hand.
    virtual bool take(T& item, bool more) = 0;

   protected:
    ~StandIn() = default;
  };

  explicit Channel(std::size_t capacity)
      : ring_(capacity ? capacity : 1), lowWater_(ring_.size() / 2) {}

  // Waits for room; false when stopped or closed. Producer only.
  bool send(T item, std::stop_token st, bool more = false) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (standInState_.load(std::memory_order_relaxed) == kOffered && useStandIn(item, tail, more)) {
      return true;
    }
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return false;
      if (tail - head_.load(std::memory_order_acquire) < ring_.size()) break;
      if (st.stop_requested()) return false;
      producerStop_.watch(st);
      const uint32_t seen = roomWord_.load(std::memory_order_acquire);
      producerAsleep_.store(true, std::memory_order_relaxed);
      // Pairs with the fence in receive(): either the consumer sees this
      // producer asleep, or this producer sees the room it made.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (tail - head_.load(std::memory_order_relaxed) == ring_.size() &&
          !closed_.load(std::memory_order_relaxed) && !st.stop_requested()) {
        futexWait(roomWord_, seen);
      }
      producerAsleep_.store(false, std::memory_order_relaxed);
    }
    ring_[tail % ring_.size()] = std::move(item);
    tail_.store(tail + 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Only the first item after the consumer fell asleep wakes it.
    if (consumerAsleep_.load(std::memory_order_relaxed) &&
        consumerAsleep_.exchange(false, std::memory_order_relaxed)) {
      wake(itemsWord_);
    }
    return true;
  }

  // Items queued before the close are still handed out. Consumer only;
  // while it waits, `standIn` (if given) may take items in its place.
  RecvStatus receive(T& out, std::stop_token st, StandIn* standIn = nullptr) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    for (;;) {
      if (tail_.load(std::memory_order_acquire) != head) break;
      if (closed_.load(std::memory_order_acquire)) {
        // The close may have come after a last item.
        if (tail_.load(std::memory_order_acquire) != head) break;
        return RecvStatus::Closed;
      }
      if (st.stop_requested()) return RecvStatus::Stopped;
      consumerStop_.watch(st);
      const uint32_t seen = itemsWord_.load(std::memory_order_acquire);
      if (standIn) {
        standIn_ = standIn;
        standInState_.store(kOffered, std::memory_order_seq_cst);
      }
      consumerAsleep_.store(true, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (tail_.load(std::memory_order_relaxed) == head &&
          !closed_.load(std::memory_order_relaxed) && !st.stop_requested()) {
        futexWait(itemsWord_, seen);
      }
      consumerAsleep_.store(false, std::memory_order_relaxed);
      if (standIn) withdrawStandIn();
    }
    T& slot = ring_[head % ring_.size()];
    out = std::move(slot);
    slot = T{};
    head_.store(head + 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A full queue wakes its producer only once half of it has drained:
    // waking it for every free place would make the two take turns, a
    // wake-up per item.
    if (producerAsleep_.load(std::memory_order_relaxed) &&
        tail_.load(std::memory_order_relaxed) - (head + 1) <= lowWater_ &&
        producerAsleep_.exchange(false, std::memory_order_relaxed)) {
      wake(roomWord_);
    }
    return RecvStatus::Item;
  }

  void close() {
    closed_.store(true, std::memory_order_seq_cst);
    wake(itemsWord_);
    wake(roomWord_);
  }

  std::size_t size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }

 private:
  // The stand-in's states: not offered, offered by a waiting consumer, in
  // the producer's use, and in use while the consumer waits to take it back.
  static constexpr uint32_t kNone = 0, kOffered = 1, kInUse = 2, kWanted = 3;

  static void wake(std::atomic<uint32_t>& word) {
    word.fetch_add(StopWake::kTick, std::memory_order_release);
    futexWake(word, INT_MAX);
  }

  // Producer: offers `item` to the stand-in; true when it took it.
  bool useStandIn(T& item, std::size_t tail, bool more) {
    uint32_t state = kOffered;
    if (!standInState_.compare_exchange_strong(state, kInUse, std::memory_order_seq_cst)) {
      return false;
    }
    // A consumer offers it only once it has taken everything queued, and
    // takes it back before it takes anything more: while it is in use, an
    // item queued before now is still there, and this one waits behind it.
    const bool taken = head_.load(std::memory_order_acquire) == tail && standIn_->take(item, more);
    state = kInUse;
    if (!standInState_.compare_exchange_strong(state, kOffered, std::memory_order_seq_cst)) {
      // The consumer waits for it back.
      standInState_.store(kNone, std::memory_order_seq_cst);
      futexWake(standInState_, 1);
    }
    return taken;
  }

  // Consumer: takes the stand-in back, once the producer is done with it.
  void withdrawStandIn() {
    uint32_t state = standInState_.load(std::memory_order_seq_cst);
    for (;;) {
      if (state == kNone) return;
      if (state == kOffered) {
        if (standInState_.compare_exchange_weak(state, kNone, std::memory_order_seq_cst)) return;
        continue;
      }
      if (state == kInUse &&
          !standInState_.compare_exchange_weak(state, kWanted, std::memory_order_seq_cst)) {
        continue;
      }
      futexWait(standInState_, kWanted);
      state = standInState_.load(std::memory_order_seq_cst);
    }
  }

  std::vector<T> ring_;
  const std::size_t lowWater_;
  // Apart, so that the two sides do not take turns on one cache line.
  alignas(64) std::atomic<std::size_t> head_{0};  // next to take; moved by the consumer
  alignas(64) std::atomic<std::size_t> tail_{0};  // next to fill; moved by the producer
  alignas(64) std::atomic<bool> closed_{false};
  std::atomic<bool> consumerAsleep_{false}, producerAsleep_{false};
  std::atomic<uint32_t> itemsWord_{0}, roomWord_{0};
  std::atomic<uint32_t> standInState_{kNone};
  StandIn* standIn_ = nullptr;  // written by the consumer before it offers it
  StopWake consumerStop_{itemsWord_}, producerStop_{roomWord_};
};

// A queue of capacity 0: an item passes only from a sender to a receiver
// that takes it, so the forwarders never run ahead of the handlers. A sender
// hands its item straight to a receiver and goes on without waiting for
// that receiver to be scheduled: first to one still busy with its last item,
// which takes the new one as soon as it is done, without ever being woken;
// else to one that waits, which it wakes. A receiver that finds a sender
// waiting takes its item and wakes it. Only when no one is there on the
// other side does a task sleep, on its own word, until one comes.
//
// A receiver may say what its task does with an item (its Work). A sender
// that has nothing else at hand may then, rather than wake a receiver that
// waits, borrow that receiver's place and do its work on the item itself,
// on its own thread: the place is taken as a hand-over takes it, so no
// other item reaches it meanwhile, and it is given back when the work is
// done. A waiting task thus costs no wake-up when the one that already runs
// can do its work.
template <typename T>
class Rendezvous {
  // The state bits of a waiting place's word.
  static constexpr uint32_t kReady = 1;   // what it waits for has come
  static constexpr uint32_t kAsleep = 2;  // its task sleeps, or is about to: wake it

 public:
  // What a receiving task does with each item it takes.
  class Work {
   public:
    virtual void handle(T item) = 0;

   protected:
    ~Work() = default;
  };

  // One receiving task's place, made once per task so that waiting
  // allocates nothing and registers nothing with the stop signal. While
  // its task handles an item the place can already take the next one.
  // With `work`, a sender may borrow the place while its task waits (see
  // above); `work` must outlive the place.
  class Receiver {
   public:
    explicit Receiver(Rendezvous& q, Work* work = nullptr) : q_(q), work_(work) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    std::optional<T> receive(std::stop_token st) { return q_.receive(*this, st, true); }

   private:
    friend class Rendezvous;
    enum class List { None, Idle, Busy, Lent };
    Rendezvous& q_;
    Work* const work_;
    std::optional<T> item_;          // set under the queue's lock
    std::atomic<uint32_t> word_{0};  // kReady: item_ is set
    StopWake stop_{word_};
    List list_ = List::None;  // under the queue's lock
    bool reclaim_ = false;    // under the queue's lock: its task waits for the place back
    Receiver* next_ = nullptr;
    Receiver* prev_ = nullptr;  // in the busy list, which it leaves from any place
  };

  // One sending task's waiting place.
  class Sender {
   public:
    explicit Sender(Rendezvous& q) : q_(q) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // With `mayWork`, the sender has nothing else at hand and may do a
    // waiting receiver's work itself.
    bool send(T item, std::stop_token st, bool mayWork = false) {
      return q_.send(*this, std::move(item), st, mayWork);
    }

   private:
    friend class Rendezvous;
    Rendezvous& q_;
    std::optional<T> item_;          // the item on offer
    std::atomic<uint32_t> word_{0};  // kReady: a receiver took item_
    StopWake stop_{word_};
    Sender* next_ = nullptr;
  };

  // False when the stop came before a receiver took the item.
  bool send(Sender& s, T item, std::stop_token st, bool mayWork = false) {
    std::unique_lock lk(mu_);
    if (handOver(lk, item, mayWork)) return true;
    if (st.stop_requested()) return false;
    s.item_ = std::move(item);
    s.word_.fetch_and(~(kReady | kAsleep), std::memory_order_relaxed);
    s.next_ = nullptr;
    (offersTail_ ? offersTail_->next_ : offersHead_) = &s;
    offersTail_ = &s;
    lk.unlock();
    s.stop_.watch(st);
    for (;;) {
      uint32_t seen = s.word_.load(std::memory_order_acquire);
      if (seen & kReady) return true;
      if (st.stop_requested()) {
        std::lock_guard relock(mu_);
        // Still on offer: withdraw it so no receiver sees it after the stop.
        // Otherwise a receiver took it, under this lock.
        if (unlinkOffer(&s)) {
          s.item_.reset();
          return false;
        }
        return true;
      }
      seen = s.word_.fetch_or(kAsleep, std::memory_order_acq_rel) | kAsleep;
      if (seen & kReady) return true;
      futexWait(s.word_, seen);
    }
  }

  // Hands `item` over only if that needs no waiting: to a receiver that
  // is busy or waits (doing its work here with `mayWork`). True when it
  // was taken; otherwise `item` is left as it was. Never waits for a
  // lock held by another task, except to give a borrowed place back.
  bool trySend(T& item, std::stop_token st, bool mayWork) {
    if (st.stop_requested()) return false;
    std::unique_lock lk(mu_, std::try_to_lock);
    return lk.owns_lock() && handOver(lk, item, mayWork);
  }

  // With `stays`, the receiver is one that comes back for the next item
  // once it has handled this one, and may be handed that item meanwhile.
  std::optional<T> receive(Receiver& r, std::stop_token st, bool stays) {
    std::unique_lock lk(mu_);
    // Done with the last item: no longer busy, so no one hands it another
    // behind its back.
    if (r.list_ == Receiver::List::Busy) unlinkBusy(&r);
    std::optional<T> item;
    if (r.word_.load(std::memory_order_acquire) & kReady) {
      // Handed over while it was busy.
      item = take(r);
    } else if (Sender* s = offersHead_) {
      offersHead_ = s->next_;
      if (!offersHead_) offersTail_ = nullptr;
      item = std::move(s->item_);
      s->item_.reset();
      // Under the lock, so that a sender stopping meanwhile knows its item
      // was taken; the wake below touches nothing of *s.
      const uint32_t was = s->word_.fetch_or(kReady, std::memory_order_acq_rel);
      if (stays) joinBusy(&r);
      lk.unlock();
      if (was & kAsleep) futexWake(s->word_, 1);
      return item;
    } else {
      if (st.stop_requested()) return std::nullopt;
      pushIdle(&r);
      lk.unlock();
      r.stop_.watch(st);
      for (;;) {
        uint32_t seen = r.word_.load(std::memory_order_acquire);
        if (seen & kReady) break;
        if (st.stop_requested()) {
          std::unique_lock relock(mu_);
          // Items are handed over under this lock: either this receiver is
          // still idle, or its item is there, or a sender has borrowed its
          // place and its work, which must come back before the task ends.
          if (r.list_ == Receiver::List::Idle) {
            unlinkIdle(&r);
            return std::nullopt;
          }
          if (r.list_ != Receiver::List::Lent) break;
          r.reclaim_ = true;
          seen = r.word_.load(std::memory_order_acquire);
          relock.unlock();
          futexWait(r.word_, seen);
          continue;
        }
        // Announced first, so that a sender makes the wake-up call only for
        // a receiver that sleeps.
        seen = r.word_.fetch_or(kAsleep, std::memory_order_acq_rel) | kAsleep;
        if (seen & kReady) break;
        futexWait(r.word_, seen);
      }
      lk.lock();
      item = take(r);
    }
    if (stays) joinBusy(&r);
    return item;
  }

  // For occasional senders and receivers; a task that sends or receives in
  // a loop keeps a Sender or Receiver of its own.
  bool send(T item, std::stop_token st) {
    Sender s(*this);
    return send(s, std::move(item), st);
  }
  std::optional<T> receive(std::stop_token st) {
    Receiver r(*this);
    return receive(r, st, false);
  }

 private:
  // Under the lock, which it gives up: hands `item` to a receiver that can
  // take it now, or does the work of one that waits when `mayWork`
  // allows. False, with the lock still held and `item` untouched, when no
  // receiver is there.
  bool handOver(std::unique_lock<std::mutex>& lk, T& item, bool mayWork) {
    // The busy receiver that has been at its item longest, else the most
    // recently idle one (its caches are the warmest).
    Receiver* r = busyHead_;
    if (r) {
      unlinkBusy(r);
    } else if ((r = idle_)) {
      idle_ = r->next_;
      r->list_ = Receiver::List::None;
      if (mayWork && r->work_) {
        r->list_ = Receiver::List::Lent;
        lk.unlock();
        r->work_->handle(std::move(item));
        lk.lock();
        giveBack(lk, r);
        return true;
      }
    }
    if (!r) return false;
    r->item_ = std::move(item);
    const uint32_t was = r->word_.fetch_or(kReady, std::memory_order_acq_rel);
    lk.unlock();
    // *r may be gone by now: the wake touches nothing of it.
    if (was & kAsleep) futexWake(r->word_, 1);
    return true;
  }

  // Under the lock, which it gives up: a borrowed place goes back to its
  // task, with the item of a sender that waits meanwhile if there is one.
  void giveBack(std::unique_lock<std::mutex>& lk, Receiver* r) {
    // Its task, stopping, waits for the place without announcing that it
    // sleeps: it is woken either way.
    const bool reclaim = std::exchange(r->reclaim_, false);
    if (Sender* s = offersHead_) {
      offersHead_ = s->next_;
      if (!offersHead_) offersTail_ = nullptr;
      r->item_ = std::move(s->item_);
      s->item_.reset();
      r->list_ = Receiver::List::None;
      const uint32_t sent = s->word_.fetch_or(kReady, std::memory_order_acq_rel);
      const uint32_t was = r->word_.fetch_or(kReady, std::memory_order_acq_rel);
      lk.unlock();
      if (sent & kAsleep) futexWake(s->word_, 1);
      if ((was & kAsleep) || reclaim) futexWake(r->word_, 1);
      return;
    }
    pushIdle(r);
    // The stopping task checks again once the word has changed.
    if (reclaim) r->word_.fetch_add(StopWake::kTick, std::memory_order_release);
    lk.unlock();
    if (reclaim) futexWake(r->word_, 1);
  }

  // Under the lock.
  std::optional<T> take(Receiver& r) {
    std::optional<T> item = std::move(r.item_);
    r.item_.reset();
    r.word_.fetch_and(~(kReady | kAsleep), std::memory_order_relaxed);
    return item;
  }

  void pushIdle(Receiver* r) {
    r->next_ = idle_;
    idle_ = r;
    r->list_ = Receiver::List::Idle;
  }

  void joinBusy(Receiver* r) {
    r->list_ = Receiver::List::Busy;
    r->next_ = nullptr;
    r->prev_ = busyTail_;
    (busyTail_ ? busyTail_->next_ : busyHead_) = r;
    busyTail_ = r;
  }

  void unlinkBusy(Receiver* r) {
    (r->prev_ ? r->prev_->next_ : busyHead_) = r->next_;
    (r->next_ ? r->next_->prev_ : busyTail_) = r->prev_;
    r->next_ = r->prev_ = nullptr;
    r->list_ = Receiver::List::None;
  }

  void unlinkIdle(Receiver* r) {
    for (Receiver** p = &idle_; *p; p = &(*p)->next_) {
      if (*p == r) {
        *p = r->next_;
        break;
      }
    }
    r->list_ = Receiver::List::None;
  }

  bool unlinkOffer(Sender* s) {
    Sender* prev = nullptr;
    for (Sender* p = offersHead_; p; prev = p, p = p->next_) {
      if (p != s) continue;
      (prev ? prev->next_ : offersHead_) = s->next_;
      if (offersTail_ == s) offersTail_ = prev;
      return true;
    }
    return false;
  }

  std::mutex mu_;
  Receiver* idle_ = nullptr;      // receivers waiting, the most recent first
  Receiver* busyHead_ = nullptr;  // receivers handling an item, the longest busy first
  Receiver* busyTail_ = nullptr;
  Sender* offersHead_ = nullptr;  // senders waiting, in the order they came
  Sender* offersTail_ = nullptr;
};

}  // namespace parrystep
