// What the endpoint keeps for its peers, and for peers that are not there.
//
// The peer library sends an event on to its peers only as far as the peer
// with the least credit can take it, and keeps everything published while
// no peer is there. Here each peer's queue fills at once, so that every peer
// takes its events at its own pace; a peer that falls further behind than
// the bounds below is unpeered and its connection closed; and while no peer
// is there the most recent events are kept, the oldest dropped and counted.
//
// All of it runs on the core's own thread, between two of its messages
// (onCore): each event published reaches the core as a message of ours,
// which shares it out to the peers' queues and counts it there before any
// of it is sent, and the core looks at its queues again soon after.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <broker/core_actor.hh>
#include <broker/message.hh>
#include <caf/outbound_path.hpp>

namespace wirelatch {

// How far a peer may fall behind before it is unpeered: the events waiting
// in its queue, and those sent to it that it has not acknowledged (the peer
// library sends as far as the peer's credit goes, and what it has sent is
// held on its way, in the connection, until the peer takes it).
constexpr std::size_t kPeerEvents = 100000;
constexpr std::size_t kPeerBytes = std::size_t{64} << 20;

// What is kept of what was published while no peer was there.
constexpr std::size_t kAbsentEvents = 10000;
constexpr std::size_t kAbsentBytes = std::size_t{8} << 20;

// How soon after an event is published the core looks at its queues.
constexpr std::chrono::milliseconds kBalanceDelay{2};

// How many events may wait for the core to take them from its mailbox: a
// publisher faster than the core waits for it beyond that. The core says
// how far it has got every kTakenMark events.
constexpr std::uint64_t kInFlight = 8192;
constexpr std::uint64_t kTakenMark = 1024;
// How long a publisher waits for the core at most before it goes on.
constexpr std::chrono::milliseconds kTakenWait{1000};

// Tests narrow these; the library itself never changes them.
struct Bounds {
  std::atomic<std::size_t> peerEvents{kPeerEvents};
  std::atomic<std::size_t> peerBytes{kPeerBytes};
  std::atomic<std::size_t> absentEvents{kAbsentEvents};
  std::atomic<std::size_t> absentBytes{kAbsentBytes};
};

// An event, by the address that stands for it in the queues, and the
// bytes it holds there.
struct Sized {
  const void* event = nullptr;
  std::size_t bytes = 0;
};

// A number of events and the bytes they hold.
struct Amount {
  std::size_t events = 0, bytes = 0;
  Amount& operator+=(const Amount& a) {
    events += a.events;
    bytes += a.bytes;
    return *this;
  }
  Amount& operator-=(const Amount& a) {
    events -= a.events;
    bytes -= a.bytes;
    return *this;
  }
};

// The events of one queue, in its order, with the bytes each holds: the
// queue itself is the peer library's, and it takes events off its front
// (sending them) and puts events at its back (sharing them out) by itself.
class Tally {
 public:
  // Catches up with what `queue` holds now; what has left its front since.
  // `known` is the one event shared out since the last look, when there is
  // one: its bytes need not be reckoned, and no event counted before is it.
  template <class Queue>
  Amount follow(const Queue& queue, const Sized& known);
  // The front event has left the queue.
  void popFront();
  void clear();
  std::size_t events() const { return items_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::deque<Sized> items_;
  std::size_t bytes_ = 0;
};

// What one peer holds: the events waiting in its queue, and those that have
// left it, sent in batches the peer has not acknowledged yet.
class PeerTally {
 public:
  // Catches up with `queue` and with `path`, the stream that carries the
  // queue's events to the peer.
  template <class Queue>
  void follow(const Queue& queue, const caf::outbound_path* path, const Sized& known);
  Amount held() const {
    Amount a{waiting_.events(), waiting_.bytes()};
    return a += unacknowledged_;
  }

 private:
  // Events that left the queue before batch `before` was sent, so all in
  // batches before it.
  struct Sent {
    std::int64_t before;
    Amount amount;
  };
  Tally waiting_;
  std::deque<Sent> sent_;
  Amount unacknowledged_;
};

// One endpoint's queues; shared by its handle and the tasks it gives the core.
class Delivery : public std::enable_shared_from_this<Delivery> {
 public:
  explicit Delivery(broker::core_actor_type* core) : core_(core) {}

  Bounds bounds;

  // Hands an event to the core, which shares it out to the peers' queues
  // (ship); the core balances its queues kBalanceDelay later, once for all
  // that came meanwhile. When more than kInFlight events wait for the core,
  // waits until it has taken some.
  void publish(broker::data_message msg);

  // On the core's thread: puts `msg`, which holds `bytes` in a queue, into
  // the shared buffer, as the peer library's core does with what is
  // published, shares it out (share) and unpeers a peer that this takes
  // past the bounds; with no peer there, drops the oldest of what is kept
  // beyond the bounds on that.
  void ship(broker::core_manager& mgr, broker::data_message msg, std::size_t bytes);

  // The endpoint is shutting down: nobody is unpeered any more.
  void closing() { closing_.store(true); }

  // On the core's thread: shares out what waits for every peer, sends each
  // peer what its credit allows, and unpeers (with `unpeer`) a peer that has
  // fallen past the bounds (as each shipment does, too). With no peer, trims
  // what is kept for one.
  void balance(broker::core_manager& mgr, bool unpeer);

  // On the core's thread: says on standard error how many events were
  // dropped while no peer was there, when any were since it last said so.
  void reportDropped();

  broker::core_actor_type* core() const { return core_; }

 private:
  struct Behind {
    caf::actor_addr peer;
    std::size_t events, bytes;
  };
  // On the core's thread: moves what waits in the shared buffer into every
  // peer's queue and counts it there (`known` among it), then sends each
  // peer what its credit allows. So every event a peer holds is counted
  // before any of it is sent; what was sent is counted as sent, until the
  // peer acknowledges it, from the next look on.
  void share(broker::core_manager& mgr, const Sized& known = {});
  // On the core's thread: unpeers every peer that holds more than the
  // bounds, unless the endpoint is shutting down.
  void unpeerBehind(broker::core_manager& mgr);
  // Has the core balance kBalanceDelay from now; `count` events had been
  // published by then.
  void scheduleBalance(std::uint64_t count);
  // The core has taken the first `count` events published.
  void taken(std::uint64_t count);
  void keepForAbsentPeers(std::deque<broker::node_message>& buf);
  void unpeer(broker::core_manager& mgr, const Behind& b);

  broker::core_actor_type* core_;
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> taken_{0};
  std::mutex takenMutex_;
  std::condition_variable takenMore_;
  std::atomic<bool> scheduled_{false};
  std::atomic<bool> closing_{false};
  // The core's thread only.
  Tally absent_;
  std::unordered_map<caf::stream_slot, PeerTally> peers_;
  std::uint64_t dropped_ = 0;
};

// Has the core of `system`'s endpoint take wirelatch's handler for the
// messages it does not know, which runs every task given to onCore, and
// confirms that it did: empty when it did, else why not. Every bound above
// hangs on that handler; without it no task runs. Waits for the core's
// answer however long the core takes to give it: the core answers either
// way (and a core that has ended answers with an error at once), so that a
// slow machine is never taken for a core without the handler.
std::string takeCoreHandler(caf::actor_system& system, broker::core_actor_type* core);

// Runs `task` on the thread of `core` (the endpoint's core actor) between
// two of its messages; after `delay` when it is not zero.
void onCore(broker::core_actor_type* core, std::function<void(broker::core_manager&)> task,
            std::chrono::milliseconds delay = std::chrono::milliseconds::zero());

// The core actor behind an endpoint's core handle, or null.
broker::core_actor_type* coreActor(const caf::actor& core);

}  // namespace wirelatch
