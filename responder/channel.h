// The queues between the capture readers, the forwarders and the handlers.
// A task that has to wait sleeps in the kernel on a word of its own (a
// futex) until the task it waits for changes that word; nothing spins or
// yields. Every wait also ends on the stop signal, so no task blocks past a
// shutdown.
//
// Each queue is a template over what it carries, on a base that holds what
// does not depend on that: the waits, the stand-in's and the places' states
// and the lists of waiting places, whose code is in channel.cc. What stays
// here is what touches the items, and the few steps every item takes, which
// are kept inline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace parrystep {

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

  void watch(const std::stop_token& st);

 private:
  struct Bump {
    std::atomic<uint32_t>* word;
    void operator()() const noexcept;
  };
  std::atomic<uint32_t>& word_;
  std::stop_token token_;
  std::optional<std::stop_callback<Bump>> callback_;
};

enum class RecvStatus { Item, Closed, Stopped };

// Channel's positions, waits and stand-in, whatever it carries.
class ChannelBase {
 public:
  ChannelBase(const ChannelBase&) = delete;
  ChannelBase& operator=(const ChannelBase&) = delete;

  void close();

  std::size_t size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }

 protected:
  explicit ChannelBase(std::size_t capacity);
  ~ChannelBase() = default;

  // Producer: true once there is room for the item at `tail`; false when
  // stopped or closed.
  bool roomFor(std::size_t tail, const std::stop_token& st) {
    if (!closed_.load(std::memory_order_acquire) &&
        tail - head_.load(std::memory_order_acquire) < capacity_) {
      return true;
    }
    return waitForRoom(tail, st);
  }

  // Producer: the item at `tail` is in its place.
  void itemPublished(std::size_t tail) {
    tail_.store(tail + 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Only the first item after the consumer fell asleep wakes it.
    if (consumerAsleep_.load(std::memory_order_relaxed) &&
        consumerAsleep_.exchange(false, std::memory_order_relaxed)) {
      wake(itemsWord_);
    }
  }

  // Consumer: Item once the item at `head` is there, or why none will come.
  // With `offerStandIn`, the stand-in is offered while it waits.
  RecvStatus waitForItem(std::size_t head, const std::stop_token& st, bool offerStandIn);

  // Consumer: the item at `head` has been taken out of its place.
  void slotFreed(std::size_t head) {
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
  }

  bool standInOffered() const {
    return standInState_.load(std::memory_order_relaxed) == kOffered;
  }
  // Producer: takes the stand-in for its own use; false when it is not on
  // offer. Once taken, returnStandIn() gives it back.
  bool borrowStandIn();
  void returnStandIn();

 private:
  // The stand-in's states: not offered, offered by a waiting consumer, in
  // the producer's use, and in use while the consumer waits to take it back.
  static constexpr uint32_t kNone = 0, kOffered = 1, kInUse = 2, kWanted = 3;

  static void wake(std::atomic<uint32_t>& word);
  bool waitForRoom(std::size_t tail, const std::stop_token& st);
  // Consumer: takes the stand-in back, once the producer is done with it.
  void withdrawStandIn();

  // Read by both sides and written by neither.
  const std::size_t capacity_;
  const std::size_t lowWater_;

 protected:
  // Apart, so that the two sides do not take turns on one cache line.
  alignas(64) std::atomic<std::size_t> head_{0};  // next to take; moved by the consumer
  alignas(64) std::atomic<std::size_t> tail_{0};  // next to fill; moved by the producer

 private:
  alignas(64) std::atomic<bool> closed_{false};
  std::atomic<bool> consumerAsleep_{false}, producerAsleep_{false};
  std::atomic<uint32_t> itemsWord_{0}, roomWord_{0};
  std::atomic<uint32_t> standInState_{kNone};
  StopWake consumerStop_{itemsWord_}, producerStop_{roomWord_};
};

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
class Channel : private ChannelBase {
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
      : ChannelBase(capacity ? capacity : 1), ring_(capacity ? capacity : 1) {}

  // Waits for room; false when stopped or closed. Producer only. `more`
  // tells a stand-in that further items are at hand.
  bool send(T item, std::stop_token st, bool more = false) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (standInOffered() && offerToStandIn(item, tail, more)) return true;
    if (!roomFor(tail, st)) return false;
    ring_[tail % ring_.size()] = std::move(item);
    itemPublished(tail);
    return true;
  }

  // Items queued before the close are still handed out. Consumer only;
  // while it waits, `standIn` (if given) may take items in its place.
  RecvStatus receive(T& out, std::stop_token st, StandIn* standIn = nullptr) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (tail_.load(std::memory_order_acquire) == head) {
      if (standIn) standIn_ = standIn;
      const RecvStatus status = waitForItem(head, st, standIn != nullptr);
      if (status != RecvStatus::Item) return status;
    }
    pop(head, out);
    return RecvStatus::Item;
  }

  // The next item if one is queued, without waiting. By the consumer, or by
  // a task acting for it while it waits (see Rendezvous::Feed), never two
  // at once.
  bool tryReceive(T& out) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (tail_.load(std::memory_order_acquire) == head) return false;
    pop(head, out);
    return true;
  }

  using ChannelBase::close;
  using ChannelBase::size;

 private:
  // Consumer: takes the item at `head`, which is there.
  void pop(std::size_t head, T& out) {
    T& slot = ring_[head % ring_.size()];
    out = std::move(slot);
    slot = T{};
    slotFreed(head);
  }

  // Producer: offers `item` to the stand-in; true when it took it.
  bool offerToStandIn(T& item, std::size_t tail, bool more) {
    if (!borrowStandIn()) return false;
    // A consumer offers it only once it has taken everything queued, and
    // takes it back before it takes anything more: while it is in use, an
    // item queued before now is still there, and this one waits behind it.
    const bool taken = head_.load(std::memory_order_acquire) == tail && standIn_->take(item, more);
    returnStandIn();
    return taken;
  }

  std::vector<T> ring_;
  // Written by the consumer before it offers it, each time it waits: apart
  // from the ring, which both sides read for every item.
  alignas(64) StandIn* standIn_ = nullptr;
};

// Rendezvous's lists of waiting places and the waits of their tasks,
// whatever it carries. The lists are kept under `mu_`.
class RendezvousBase {
 public:
  RendezvousBase(const RendezvousBase&) = delete;
  RendezvousBase& operator=(const RendezvousBase&) = delete;

 protected:
  RendezvousBase() = default;
  ~RendezvousBase() = default;

  // The state bits of a waiting place's word.
  static constexpr uint32_t kReady = 1;   // what it waits for has come
  static constexpr uint32_t kAsleep = 2;  // its task sleeps, or is about to: wake it

  // A task's waiting place: the word it sleeps on.
  struct Place {
    std::atomic<uint32_t> word_{0};
    StopWake stop_{word_};
  };
  struct ReceiverPlace : Place {
    enum class List { None, Idle, Busy, Lent };
    // Under the queue's lock.
    List list_ = List::None;
    bool working_ = false;  // counted among the receivers at work
    bool reclaim_ = false;  // its task waits for its borrowed place back
    ReceiverPlace* next_ = nullptr;
    ReceiverPlace* prev_ = nullptr;  // in the busy list, which it leaves from any place
  };
  struct SenderPlace : Place {
    SenderPlace* next_ = nullptr;
  };

  // The wake-up calls decided under the lock, made once it is given up.
  // The calls touch nothing of the places woken, which may be gone by then.
  struct PendingWakes {
    std::atomic<uint32_t>* words[4];
    int n = 0;
    void add(std::atomic<uint32_t>& w) { words[n++] = &w; }
    void run() const;
  };

  // Under the lock: what `p` waits for has come; its task is woken if it
  // sleeps.
  static void markReady(Place& p, PendingWakes& wakes) {
    if (p.word_.fetch_or(kReady, std::memory_order_acq_rel) & kAsleep) wakes.add(p.word_);
  }

  // A sender whose offer is queued, without the lock: waits until a
  // receiver has taken the last of it (true), or the stop comes first and
  // the offer is withdrawn (false).
  bool awaitTaken(SenderPlace& s, const std::stop_token& st);
  // A receiver queued idle, without the lock: waits until it has been
  // handed an item (true), or the stop comes while it is idle (false).
  // Stopping while a sender has borrowed its place, it waits for the place.
  bool awaitHanded(ReceiverPlace& r, const std::stop_token& st);
  // Sleeps on the word of `p` until it changes, unless what it waits for
  // has come (true).
  static bool sleepUnlessReady(Place& p);

  // Under the lock.
  void setWorking(ReceiverPlace* r, bool on);
  void pushIdle(ReceiverPlace* r);
  ReceiverPlace* popIdle();
  void unlinkIdle(ReceiverPlace* r);
  void joinBusy(ReceiverPlace* r);
  void unlinkBusy(ReceiverPlace* r);
  void pushOffer(SenderPlace* s);
  SenderPlace* popOffer();
  bool unlinkOffer(SenderPlace* s);

  std::mutex mu_;
  ReceiverPlace* idle_ = nullptr;      // receivers waiting, the most recent first
  ReceiverPlace* busyHead_ = nullptr;  // receivers handling an item, the longest busy first
  ReceiverPlace* busyTail_ = nullptr;
  SenderPlace* offersHead_ = nullptr;  // senders waiting, in the order they came
  SenderPlace* offersTail_ = nullptr;
  std::size_t working_ = 0;  // receivers handed an item that have not come back idle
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
// Waking a task costs about as much as handling an item, so two things
// spare the wake-ups:
// - A receiver may say what its task does with an item (its Work). A
//   sender that has nothing else at hand may then, rather than wake a
//   receiver that waits, borrow that receiver's place and do its work on the
//   item itself: the place is taken as a hand-over takes it, so no other
//   item reaches it meanwhile, and it is given back when the work is done.
// - A sender with more items queued behind the one it offers (its Feed)
//   lets the receivers take those as well while it waits, in order, so
//   that busy receivers go from item to item without sleeping and the
//   sender is woken only once its queue has run dry. It wakes a waiting
//   receiver only when none is at work or its queue is deep for those
//   that are, and a receiver taking from that queue does the same.
template <typename T>
class Rendezvous : private RendezvousBase {
 public:
  // Items queued behind a sender's wait per receiver at work before another
  // receiver is woken to help.
  static constexpr std::size_t kBacklogPerReceiver = 16;

  // What a receiving task does with each item it takes.
  class Work {
   public:
    virtual void handle(T item) = 0;

   protected:
    ~Work() = default;
  };

  // The items a sender has queued behind the one it offers, taken under the
  // queue's lock by receivers while the sender waits.
  class Feed {
   public:
    // The next one, without waiting; none once the queue is empty.
    virtual std::optional<T> next() = 0;
    virtual std::size_t backlog() const = 0;

   protected:
    ~Feed() = default;
  };

  // One receiving task's place, made once per task so that waiting
  // allocates nothing and registers nothing with the stop signal. While
  // its task handles an item the place can already take the next one.
  // With `work`, a sender may borrow the place while its task waits (see
  // above); `work` must outlive the place.
  class Receiver : ReceiverPlace {
   public:
    explicit Receiver(Rendezvous& q, Work* work = nullptr) : q_(q), work_(work) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    std::optional<T> receive(std::stop_token st) { return q_.receive(*this, st, true); }

   private:
    friend class Rendezvous;
    Rendezvous& q_;
    Work* const work_;
    std::optional<T> item_;  // set under the queue's lock; kReady in the word: it is set
  };

  // One sending task's waiting place.
  class Sender : SenderPlace {
   public:
    explicit Sender(Rendezvous& q) : q_(q) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // `feed`: the items queued behind this one. `mayWork`: the sender has
    // nothing else at hand and may do a waiting receiver's work itself.
    bool send(T item, std::stop_token st, Feed* feed = nullptr, bool mayWork = false) {
      return q_.send(*this, std::move(item), st, feed, mayWork);
    }

   private:
    friend class Rendezvous;
    Rendezvous& q_;
    std::optional<T> item_;  // the item on offer
    Feed* feed_ = nullptr;   // those behind it; kReady in the word: a receiver took the last
  };

  // False when the stop came before a receiver took the item (the items
  // left in `feed` stay there).
  bool send(Sender& s, T item, std::stop_token st, Feed* feed = nullptr, bool mayWork = false) {
    std::unique_lock lk(mu_);
    PendingWakes wakes;
    // With a queue behind it, the sender wakes a receiver only to start
    // one: those at work wake others as the queue deepens (see
    // startAnotherIfBacklogged()), so that the wake-up calls do not all fall
    // to the sender.
    const bool mayWake = !feed || working_ == 0;
    if (handOver(lk, item, mayWork, mayWake, wakes)) {
      lk.unlock();
      wakes.run();
      return true;
    }
    if (st.stop_requested()) return false;
    s.item_ = std::move(item);
    s.feed_ = feed;
    s.word_.fetch_and(~(kReady | kAsleep), std::memory_order_relaxed);
    pushOffer(&s);
    lk.unlock();
    if (awaitTaken(s, st)) return true;
    // Withdrawn, so no receiver sees it after the stop.
    s.item_.reset();
    return false;
  }

  // Hands `item` over only if that needs no waiting: to a receiver that is
  // busy, or to one that waits (doing its work here with `mayWork`, else
  // waking it only when no receiver is at work). True when it was taken;
  // otherwise `item` is left as it was. Never waits for a lock held by
  // another task, except to give a borrowed place back.
  bool trySend(T& item, std::stop_token st, bool mayWork) {
    if (st.stop_requested()) return false;
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    PendingWakes wakes;
    const bool taken = handOver(lk, item, mayWork, working_ == 0, wakes);
    lk.unlock();
    wakes.run();
    return taken;
  }

  // With `stays`, the receiver is one that comes back for the next item
  // once it has handled this one, and may be handed that item meanwhile.
  std::optional<T> receive(Receiver& r, std::stop_token st, bool stays) {
    std::unique_lock lk(mu_);
    PendingWakes wakes;
    // Done with the last item: no longer busy, so no one hands it another
    // behind its back.
    if (r.list_ == ReceiverPlace::List::Busy) unlinkBusy(&r);
    std::optional<T> item;
    if (r.word_.load(std::memory_order_acquire) & kReady) {
      // Handed over while it was busy.
      item = takeHanded(r);
    } else if (offersHead_) {
      item = takeOffer(wakes);
      setWorking(&r, true);
      startAnotherIfBacklogged(wakes);
    } else {
      setWorking(&r, false);
      if (st.stop_requested()) return std::nullopt;
      pushIdle(&r);
      lk.unlock();
      if (!awaitHanded(r, st)) return std::nullopt;
      lk.lock();
      item = takeHanded(r);
    }
    if (stays) {
      joinBusy(&r);
    } else {
      setWorking(&r, false);
    }
    lk.unlock();
    wakes.run();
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
  static Receiver* receiver(ReceiverPlace* p) { return static_cast<Receiver*>(p); }
  static Sender* sender(SenderPlace* p) { return static_cast<Sender*>(p); }

  // Under the lock, and with it held again on return: hands `item` to a
  // receiver that can take it now: a busy one, else one that waits, whose
  // work it does itself with `mayWork`, or which it wakes with `mayWake`.
  // False, with `item` untouched, when it hands nothing.
  bool handOver(std::unique_lock<std::mutex>& lk, T& item, bool mayWork, bool mayWake,
                PendingWakes& wakes) {
    // The busy receiver that has been at its item longest, else the most
    // recently idle one (its caches are the warmest).
    if (ReceiverPlace* busy = busyHead_) {
      unlinkBusy(busy);
      handTo(receiver(busy), std::move(item), wakes);
      return true;
    }
    if (!idle_) return false;
    Receiver* r = receiver(idle_);
    if (mayWork && r->work_) {
      popIdle();
      r->list_ = ReceiverPlace::List::Lent;
      lk.unlock();
      r->work_->handle(std::move(item));
      lk.lock();
      returnBorrowedPlace(r, wakes);
      return true;
    }
    if (!mayWake) return false;
    popIdle();
    setWorking(r, true);
    handTo(r, std::move(item), wakes);
    return true;
  }

  // Under the lock: `r` has its item.
  void handTo(Receiver* r, T item, PendingWakes& wakes) {
    r->item_ = std::move(item);
    r->list_ = ReceiverPlace::List::None;
    markReady(*r, wakes);
  }

  // Under the lock: a borrowed place goes back to its task, with the next
  // item on offer if there is one.
  void returnBorrowedPlace(Receiver* r, PendingWakes& wakes) {
    // Its task, stopping, waits for the place without announcing that it
    // sleeps: it is woken either way.
    const bool reclaim = std::exchange(r->reclaim_, false);
    if (offersHead_) {
      r->item_ = takeOffer(wakes);
      r->list_ = ReceiverPlace::List::None;
      setWorking(r, true);
      const uint32_t was = r->word_.fetch_or(kReady, std::memory_order_acq_rel);
      if ((was & kAsleep) || reclaim) wakes.add(r->word_);
      return;
    }
    pushIdle(r);
    if (reclaim) {
      // The stopping task checks again once the word has changed.
      r->word_.fetch_add(StopWake::kTick, std::memory_order_release);
      wakes.add(r->word_);
    }
  }

  // Under the lock, with an offer there: the first sender's item. A sender
  // whose feed has more offers the next one, behind the other senders;
  // otherwise it is done and woken.
  T takeOffer(PendingWakes& wakes) {
    Sender* s = sender(popOffer());
    T item = std::move(*s->item_);
    s->item_.reset();
    if (s->feed_ && (s->item_ = s->feed_->next())) {
      pushOffer(s);
      return item;
    }
    markReady(*s, wakes);
    return item;
  }

  // Under the lock, once a receiver has taken an offer: when the queue
  // behind the next one is deep for the receivers at work, a waiting
  // receiver is handed an item too.
  void startAnotherIfBacklogged(PendingWakes& wakes) {
    Sender* s = sender(offersHead_);
    if (!idle_ || !s || !s->feed_ || s->feed_->backlog() < kBacklogPerReceiver * working_) return;
    Receiver* r = receiver(popIdle());
    setWorking(r, true);
    handTo(r, takeOffer(wakes), wakes);
  }

  // Under the lock: the item handed to `r`.
  std::optional<T> takeHanded(Receiver& r) {
    std::optional<T> item = std::move(r.item_);
    r.item_.reset();
    r.word_.fetch_and(~(kReady | kAsleep), std::memory_order_relaxed);
    return item;
  }
};

}  // namespace parrystep
