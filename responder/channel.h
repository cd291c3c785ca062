// The queues between the capture readers, the forwarders and the handlers.
// Both wake on the shared stop signal, so no task blocks past a shutdown.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace parrystep {

enum class RecvStatus { Item, Closed, Stopped };

// A bounded queue that its producer closes when it has nothing more to give.
// The ring is allocated once; pushing and popping allocate nothing.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : ring_(capacity ? capacity : 1) {}

  // Waits for room; false when stopped or closed.
  bool send(T item, std::stop_token st) {
    std::unique_lock lk(mu_);
    if (!notFull_.wait(lk, st, [&] { return closed_ || count_ < ring_.size(); })) return false;
    if (closed_) return false;
    ring_[(head_ + count_) % ring_.size()] = std::move(item);
    ++count_;
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Items queued before the close are still handed out.
  RecvStatus receive(T& out, std::stop_token st) {
    std::unique_lock lk(mu_);
    if (!notEmpty_.wait(lk, st, [&] { return closed_ || count_ > 0; })) return RecvStatus::Stopped;
    if (count_ == 0) return RecvStatus::Closed;
    out = std::move(*ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    lk.unlock();
    notFull_.notify_one();
    return RecvStatus::Item;
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_, notFull_;
  std::vector<std::optional<T>> ring_;
  std::size_t head_ = 0, count_ = 0;
  bool closed_ = false;
};

// A queue of capacity 0: a send returns only once a receiver has taken the
// item (or the stop came first), so the forwarders never run ahead of the
// handlers.
template <typename T>
class Rendezvous {
 public:
  // False when the stop came before a receiver took the item.
  bool send(T item, std::stop_token st) {
    std::unique_lock lk(mu_);
    if (!senderTurn_.wait(lk, st, [&] { return !slot_.has_value(); })) return false;
    slot_ = std::move(item);
    const uint64_t ticket = ++offered_;
    receiverTurn_.notify_one();
    if (!senderTurn_.wait(lk, st, [&] { return taken_ >= ticket; })) {
      // Not taken yet: take the offer back so no receiver sees it after the
      // stop. A receiver may still have won the race under the lock.
      if (taken_ < ticket) {
        slot_.reset();
        --offered_;
        lk.unlock();
        senderTurn_.notify_all();
        return false;
      }
    }
    return true;
  }

  std::optional<T> receive(std::stop_token st) {
    std::unique_lock lk(mu_);
    if (!receiverTurn_.wait(lk, st, [&] { return slot_.has_value(); })) return std::nullopt;
    std::optional<T> item = std::move(slot_);
    slot_.reset();
    ++taken_;
    lk.unlock();
    // Wakes the sender whose item this was and any sender waiting to offer.
    senderTurn_.notify_all();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any senderTurn_, receiverTurn_;
  std::optional<T> slot_;
  uint64_t offered_ = 0, taken_ = 0;
};

}  // namespace parrystep
