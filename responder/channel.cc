#include "channel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace parrystep {
namespace {

// Sleeps while `word` still holds `seen`; returns at once when it does not,
// and may return early for no reason, so callers check their condition again.
void futexWait(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
          nullptr, 0);
}

// Wakes up to `n` threads sleeping on `word`. It reads nothing at that
// address, so a waker may call it after its last store to an object that
// the woken thread is then free to destroy.
void futexWake(std::atomic<uint32_t>& word, int n) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr,
          0);
}

}  // namespace

void StopWake::watch(const std::stop_token& st) {
  if (callback_ && st == token_) return;
  callback_.reset();
  token_ = st;
  callback_.emplace(st, Bump{&word_});
}

void StopWake::Bump::operator()() const noexcept {
  word->fetch_add(kTick, std::memory_order_release);
  futexWake(*word, INT_MAX);
}

ChannelBase::ChannelBase(std::size_t capacity) : capacity_(capacity), lowWater_(capacity / 2) {}

void ChannelBase::close() {
  closed_.store(true, std::memory_order_seq_cst);
  wake(itemsWord_);
  wake(roomWord_);
}

void ChannelBase::wake(std::atomic<uint32_t>& word) {
  word.fetch_add(StopWake::kTick, std::memory_order_release);
  futexWake(word, INT_MAX);
}

bool ChannelBase::waitForRoom(std::size_t tail, const std::stop_token& st) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return false;
    if (tail - head_.load(std::memory_order_acquire) < capacity_) return true;
    if (st.stop_requested()) return false;
    producerStop_.watch(st);
    const uint32_t seen = roomWord_.load(std::memory_order_acquire);
    producerAsleep_.store(true, std::memory_order_relaxed);
    // Pairs with the fence in slotFreed(): either the consumer sees this
    // producer asleep, or this producer sees the room it made.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (tail - head_.load(std::memory_order_relaxed) == capacity_ &&
        !closed_.load(std::memory_order_relaxed) && !st.stop_requested()) {
      futexWait(roomWord_, seen);
    }
    producerAsleep_.store(false, std::memory_order_relaxed);
  }
}

RecvStatus ChannelBase::waitForItem(std::size_t head, const std::stop_token& st,
                                    bool offerStandIn) {
  for (;;) {
    if (tail_.load(std::memory_order_acquire) != head) return RecvStatus::Item;
    if (closed_.load(std::memory_order_acquire)) {
      // The close may have come after a last item.
      if (tail_.load(std::memory_order_acquire) != head) return RecvStatus::Item;
      return RecvStatus::Closed;
    }
    if (st.stop_requested()) return RecvStatus::Stopped;
    consumerStop_.watch(st);
    const uint32_t seen = itemsWord_.load(std::memory_order_acquire);
    if (offerStandIn) standInState_.store(kOffered, std::memory_order_seq_cst);
    consumerAsleep_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (tail_.load(std::memory_order_relaxed) == head &&
        !closed_.load(std::memory_order_relaxed) && !st.stop_requested()) {
      futexWait(itemsWord_, seen);
    }
    consumerAsleep_.store(false, std::memory_order_relaxed);
    if (offerStandIn) withdrawStandIn();
  }
}

bool ChannelBase::borrowStandIn() {
  uint32_t state = kOffered;
  return standInState_.compare_exchange_strong(state, kInUse, std::memory_order_seq_cst);
}

void ChannelBase::returnStandIn() {
  uint32_t state = kInUse;
  if (!standInState_.compare_exchange_strong(state, kOffered, std::memory_order_seq_cst)) {
    // The consumer waits for it back.
    standInState_.store(kNone, std::memory_order_seq_cst);
    futexWake(standInState_, 1);
  }
}

void ChannelBase::withdrawStandIn() {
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

void RendezvousBase::PendingWakes::run() const {
  for (int i = 0; i < n; ++i) futexWake(*words[i], 1);
}

bool RendezvousBase::sleepUnlessReady(Place& p) {
  // Announced first, so that the other side makes the wake-up call only for
  // a task that sleeps.
  const uint32_t seen = p.word_.fetch_or(kAsleep, std::memory_order_acq_rel) | kAsleep;
  if (seen & kReady) return true;
  futexWait(p.word_, seen);
  return false;
}

bool RendezvousBase::awaitTaken(SenderPlace& s, const std::stop_token& st) {
  s.stop_.watch(st);
  for (;;) {
    if (s.word_.load(std::memory_order_acquire) & kReady) return true;
    if (st.stop_requested()) {
      std::lock_guard relock(mu_);
      // Still on offer: withdrawn, so that no receiver sees it after the
      // stop. Otherwise a receiver took the last of it, under this lock.
      return !unlinkOffer(&s);
    }
    if (sleepUnlessReady(s)) return true;
  }
}

bool RendezvousBase::awaitHanded(ReceiverPlace& r, const std::stop_token& st) {
  r.stop_.watch(st);
  for (;;) {
    if (r.word_.load(std::memory_order_acquire) & kReady) return true;
    if (st.stop_requested()) {
      std::unique_lock relock(mu_);
      // Items are handed over under this lock: either this receiver is
      // still idle, or its item is there, or a sender has borrowed its
      // place and its work, which must come back before the task ends.
      if (r.list_ == ReceiverPlace::List::Idle) {
        unlinkIdle(&r);
        return false;
      }
      if (r.list_ != ReceiverPlace::List::Lent) return true;
      r.reclaim_ = true;
      const uint32_t seen = r.word_.load(std::memory_order_acquire);
      relock.unlock();
      futexWait(r.word_, seen);
      continue;
    }
    if (sleepUnlessReady(r)) return true;
  }
}

void RendezvousBase::setWorking(ReceiverPlace* r, bool on) {
  if (r->working_ == on) return;
  r->working_ = on;
  on ? ++working_ : --working_;
}

void RendezvousBase::pushIdle(ReceiverPlace* r) {
  r->next_ = idle_;
  idle_ = r;
  r->list_ = ReceiverPlace::List::Idle;
}

RendezvousBase::ReceiverPlace* RendezvousBase::popIdle() {
  ReceiverPlace* r = idle_;
  idle_ = r->next_;
  r->next_ = nullptr;
  r->list_ = ReceiverPlace::List::None;
  return r;
}

void RendezvousBase::unlinkIdle(ReceiverPlace* r) {
  for (ReceiverPlace** p = &idle_; *p; p = &(*p)->next_) {
    if (*p == r) {
      *p = r->next_;
      break;
    }
  }
  r->list_ = ReceiverPlace::List::None;
}

void RendezvousBase::joinBusy(ReceiverPlace* r) {
  r->list_ = ReceiverPlace::List::Busy;
  r->next_ = nullptr;
  r->prev_ = busyTail_;
  (busyTail_ ? busyTail_->next_ : busyHead_) = r;
  busyTail_ = r;
}

void RendezvousBase::unlinkBusy(ReceiverPlace* r) {
  (r->prev_ ? r->prev_->next_ : busyHead_) = r->next_;
  (r->next_ ? r->next_->prev_ : busyTail_) = r->prev_;
  r->next_ = r->prev_ = nullptr;
  r->list_ = ReceiverPlace::List::None;
}

void RendezvousBase::pushOffer(SenderPlace* s) {
  s->next_ = nullptr;
  (offersTail_ ? offersTail_->next_ : offersHead_) = s;
  offersTail_ = s;
}

RendezvousBase::SenderPlace* RendezvousBase::popOffer() {
  SenderPlace* s = offersHead_;
  offersHead_ = s->next_;
  if (!offersHead_) offersTail_ = nullptr;
  return s;
}

bool RendezvousBase::unlinkOffer(SenderPlace* s) {
  SenderPlace* prev = nullptr;
  for (SenderPlace* p = offersHead_; p; prev = p, p = p->next_) {
    if (p != s) continue;
    (prev ? prev->next_ : offersHead_) = s->next_;
    if (offersTail_ == s) offersTail_ = prev;
    return true;
  }
  return false;
}

}  // namespace parrystep
