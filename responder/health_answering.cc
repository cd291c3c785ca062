#include "health_answering.h"

#include <sys/socket.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "health_http.h"

namespace parrystep::health {

using namespace std::chrono_literals;

void HandBack::put(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mu_);
    back_.push_back(std::move(c));
  }
  event_.signal();
}

void HandBack::roomMade() {
  if (roomAwaited_.exchange(false)) event_.signal();
}

HandBack::Connections HandBack::take() {
  event_.drain();
  Connections taken;
  std::lock_guard lock(mu_);
  taken.swap(back_);
  return taken;
}

void HandBack::closeAll() {
  std::lock_guard lock(mu_);
  for (auto& c : back_) closeConnection(*c);
  back_.clear();
}

bool AnsweringThreads::handOver(std::unique_ptr<Connection>& c) {
  std::unique_lock lock(mu_);
  if (serving_ >= http_.maxConnections()) {
    // Asked for under the lock that a thread takes to make room, so that a
    // thread done in between cannot make room without waking the lobby.
    back_.awaitRoom();
    return false;
  }
  ++serving_;
  queued_.push_back(std::move(c));
  if (idle_ >= queued_.size()) {
    work_.notify_one();
    return true;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { answerHandedOver(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: answer it here rather than drop it unanswered.
    answerHandedOver(false);
  }
  return true;
}

void AnsweringThreads::answerHandedOver(bool stay) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queued_.empty()) {
      if (!stay) break;
      ++idle_;
      work_.wait_for(lock, 2s, [&] { return !queued_.empty() || ending_; });
      --idle_;
      if (queued_.empty()) break;
    }
    std::unique_ptr<Connection> c = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    const bool keep = http_.answer(*c);
    if (http_.stopRequested()) {
      closeConnection(*c);
    } else {
      if (!c->out.empty()) {
        // The lobby sends the rest when the client makes room for it.
        c->wait = Connection::Wait::Taking;
        c->closeAfter = !keep;
      } else if (keep) {
        c->wait = Connection::Wait::Request;
      } else {
        // Shut for writing behind the answer; the lobby closes it once the
        // client has, or after a while.
        ::shutdown(c->fd, SHUT_WR);
        c->wait = Connection::Wait::Closing;
      }
      back_.put(std::move(c));
    }
    c.reset();
    lock.lock();
    --serving_;
    slotFree_.notify_all();
    back_.roomMade();
  }
  // The last use of this object by the thread.
  --threads_;
  slotFree_.notify_all();
}

void AnsweringThreads::end() {
  std::unique_lock lock(mu_);
  ending_ = true;
  work_.notify_all();
  slotFree_.wait(lock, [&] { return threads_ == 0; });
  for (auto& c : queued_) closeConnection(*c);
  queued_.clear();
}

}  // namespace parrystep::health
