#include "delivery.h"

#include <cstdio>
#include <string>
#include <vector>

#include <broker/data.hh>
#include <broker/message.hh>
#include <caf/allowed_unsafe_message_type.hpp>
#include <caf/scoped_actor.hpp>
#include <caf/send.hpp>

#include "network.h"

namespace wirelatch {

namespace {

// A task for the core's thread. The core has no handler for it: the first
// one reaches the core's default handler, which renders it as text before
// it drops it (on the core's thread, between two of its messages); that
// rendering runs it and puts a handler of ours in the default one's place,
// which runs every later task and drops every other message the core does
// not know, unprinted. A core whose default handler drops such a message
// without rendering it would never run a task; takeCoreHandler finds that
// out at init.
struct CoreTask {
  broker::core_actor_type* core;
  std::function<void(broker::core_manager&)> run;
};

// An event published, for the same handler to ship.
struct Shipment {
  std::shared_ptr<Delivery> delivery;
  broker::data_message msg;
  std::size_t bytes;
};

}  // namespace

}  // namespace wirelatch

CAF_ALLOW_UNSAFE_MESSAGE_TYPE(wirelatch::CoreTask)
CAF_ALLOW_UNSAFE_MESSAGE_TYPE(wirelatch::Shipment)

namespace wirelatch {

namespace {

caf::result<caf::message> unexpectedOnCore(caf::scheduled_actor*, caf::message_view& x) {
  auto& content = x.content();
  if (content.match_elements<Shipment>()) {
    auto& s = content.get_mutable_as<Shipment>(0);
    s.delivery->ship(*s.delivery->core()->state.mgr, std::move(s.msg), s.bytes);
    return caf::message{};
  }
  if (content.match_elements<CoreTask>()) {
    const auto& task = content.get_as<CoreTask>(0);
    task.run(*task.core->state.mgr);
    return caf::message{};
  }
  return caf::sec::unexpected_message;
}

std::string to_string(const CoreTask& task) {
  task.core->set_default_handler(unexpectedOnCore);
  task.run(*task.core->state.mgr);
  return "wirelatch core task";
}

// The address that stands for one event in the queues: all of them share
// its topic and data.
const void* identity(const broker::node_message& m) {
  return caf::visit([](const auto& x) -> const void* { return &x.data(); }, m.content);
}

std::size_t dataBytes(const broker::data& d);

struct DataBytes {
  std::size_t operator()(const std::string& s) const { return s.size(); }
  std::size_t operator()(const broker::enum_value& e) const { return e.name.size(); }
  std::size_t operator()(const broker::vector& v) const {
    std::size_t n = 0;
    for (const auto& x : v) n += dataBytes(x);
    return n;
  }
  std::size_t operator()(const broker::set& s) const {
    std::size_t n = 0;
    for (const auto& x : s) n += kNode + dataBytes(x);
    return n;
  }
  std::size_t operator()(const broker::table& t) const {
    std::size_t n = 0;
    for (const auto& [k, v] : t) n += kNode + dataBytes(k) + dataBytes(v);
    return n;
  }
  template <class T>
  std::size_t operator()(const T&) const {
    return 0;
  }
  static constexpr std::size_t kNode = 32;  // a tree node's own pointers
};

std::size_t dataBytes(const broker::data& d) {
  return sizeof(broker::data) + caf::visit(DataBytes{}, d.get_data());
}

// What one event holds in a queue.
std::size_t eventBytes(const broker::data_message& dm) {
  return sizeof(broker::node_message) + broker::get_topic(dm).string().size() +
         dataBytes(broker::get_data(dm));
}

std::size_t eventBytes(const broker::node_message& m) {
  if (const auto* dm = caf::get_if<broker::data_message>(&m.content)) return eventBytes(*dm);
  return sizeof(broker::node_message) + sizeof(broker::internal_command);
}

std::string amount(std::size_t bytes) {
  char buf[32];
  if (bytes >= (std::size_t{1} << 20))
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  else
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / (1 << 10));
  return buf;
}

}  // namespace

template <class Queue>
Amount Tally::follow(const Queue& queue, const Sized& known) {
  Amount left;
  // What was sent since has left the front. An event sent and gone may have
  // left its address to a newer one, though not to one still in the queue
  // that was counted before: only to the one shared out since, `known`. So
  // a counted event with the address of the queue's front has stayed,
  // unless the front is that newer one, and then everything counted has
  // left.
  const void* front = queue.empty() ? nullptr : identity(queue.front());
  while (!items_.empty() && (items_.front().event != front || front == known.event)) {
    left += Amount{1, items_.front().bytes};
    popFront();
  }
  // A queue that does not go on as the one followed did is counted afresh,
  // all that was counted having left it.
  if (items_.size() > queue.size() ||
      (!items_.empty() && items_.back().event != identity(queue[items_.size() - 1]))) {
    left += Amount{events(), bytes()};
    clear();
  }
  // What was shared out since is at the back.
  for (std::size_t i = items_.size(); i < queue.size(); ++i) {
    const void* event = identity(queue[i]);
    const std::size_t n = event == known.event ? known.bytes : eventBytes(queue[i]);
    items_.push_back({event, n});
    bytes_ += n;
  }
  return left;
}

template <class Queue>
void PeerTally::follow(const Queue& queue, const caf::outbound_path* path, const Sized& known) {
  const Amount left = waiting_.follow(queue, known);
  if (path == nullptr) return;
  // What left the queue since the last look went out in the batches sent
  // meanwhile, all of them before the next one.
  if (left.events > 0) {
    if (!sent_.empty() && sent_.back().before == path->next_batch_id)
      sent_.back().amount += left;
    else
      sent_.push_back({path->next_batch_id, left});
    unacknowledged_ += left;
  }
  // The peer has acknowledged every batch before next_ack_id.
  while (!sent_.empty() && sent_.front().before <= path->next_ack_id) {
    unacknowledged_ -= sent_.front().amount;
    sent_.pop_front();
  }
}

void Tally::popFront() {
  bytes_ -= items_.front().bytes;
  items_.pop_front();
}

void Tally::clear() {
  items_.clear();
  bytes_ = 0;
}

void Delivery::publish(broker::data_message msg) {
  // What it holds is reckoned here, off the core's thread.
  const std::size_t bytes = eventBytes(msg);
  caf::anon_send(caf::actor_cast<caf::actor>(core_), Shipment{shared_from_this(), std::move(msg), bytes});
  const std::uint64_t count = published_.fetch_add(1) + 1;
  if (!scheduled_.exchange(true)) scheduleBalance(count);
  // The core's mailbox holds what the core has not taken yet, without a
  // bound of its own.
  if (count % kTakenMark == 0)
    onCore(core_, [self = shared_from_this(), count](broker::core_manager&) { self->taken(count); });
  if (count - taken_.load() <= kInFlight) return;
  std::unique_lock<std::mutex> lock(takenMutex_);
  takenMore_.wait_for(lock, kTakenWait, [&] { return count - taken_.load() <= kInFlight; });
}

void Delivery::taken(std::uint64_t count) {
  std::uint64_t was = taken_.load();
  while (was < count && !taken_.compare_exchange_weak(was, count)) {
  }
  // Under the lock, so that a publisher about to wait cannot miss it.
  std::lock_guard<std::mutex> lock(takenMutex_);
  takenMore_.notify_all();
}

void Delivery::scheduleBalance(std::uint64_t count) {
  onCore(
      core_,
      [self = shared_from_this(), count](broker::core_manager& mgr) {
        // What is published from here on has the core look again.
        self->scheduled_.store(false);
        self->taken(count);
        self->balance(mgr, true);
        // An event published after this look was asked for, while it had
        // not begun, may have reached the core after it: it gets a look of
        // its own.
        const std::uint64_t now = self->published_.load();
        if (now != count && !self->scheduled_.exchange(true)) self->scheduleBalance(now);
      },
      kBalanceDelay);
}

void Delivery::ship(broker::core_manager& mgr, broker::data_message msg, std::size_t bytes) {
  const Sized known{&msg.data(), bytes};
  auto& peers = mgr.peer_manager();
  peers.push(broker::make_node_message(std::move(msg), mgr.options().ttl));
  // With no peer, it is kept for one to come, within the bounds on that.
  if (peers.num_paths() == 0) {
    keepForAbsentPeers(peers.buf());
    return;
  }
  share(mgr, known);
  unpeerBehind(mgr);
}

void Delivery::share(broker::core_manager& mgr, const Sized& known) {
  auto& peers = mgr.peer_manager();
  // The peer library moves an event from its shared buffer into the peers'
  // own queues only once every peer has credit for it; a peer that takes
  // nothing would hold every other peer back.
  if (!peers.buf().empty()) peers.fan_out_flush();
  for (auto& [slot, state] : peers.states()) peers_[slot].follow(state.buf, peers.path(slot), known);
  for (auto i = peers_.begin(); i != peers_.end();)
    i = peers.states().find(i->first) == peers.states().end() ? peers_.erase(i) : std::next(i);
  // What this sends is still counted among the events waiting, until the
  // next look sees it gone from the queue and counts it as sent.
  peers.emit_batches();
}

void Delivery::unpeerBehind(broker::core_manager& mgr) {
  if (closing_.load()) return;
  std::vector<std::pair<caf::stream_slot, Behind>> behind;
  const std::size_t maxEvents = bounds.peerEvents.load(), maxBytes = bounds.peerBytes.load();
  for (auto& [slot, state] : mgr.peer_manager().states()) {
    const Amount held = peers_[slot].held();
    if (held.events > maxEvents || held.bytes > maxBytes)
      behind.push_back({slot, Behind{state.filter.first, held.events, held.bytes}});
  }
  for (auto& [slot, b] : behind) {
    peers_.erase(slot);
    unpeer(mgr, b);
  }
}

void Delivery::balance(broker::core_manager& mgr, bool unpeer) {
  auto& peers = mgr.peer_manager();
  if (peers.num_paths() == 0) {
    peers_.clear();
    keepForAbsentPeers(peers.buf());
    return;
  }
  reportDropped();
  absent_.clear();
  share(mgr);
  if (unpeer) unpeerBehind(mgr);
}

void Delivery::keepForAbsentPeers(std::deque<broker::node_message>& buf) {
  absent_.follow(buf, {});
  const std::size_t maxEvents = bounds.absentEvents.load(), maxBytes = bounds.absentBytes.load();
  std::size_t drop = 0;
  while (drop < buf.size() && (buf.size() - drop > maxEvents || absent_.bytes() > maxBytes)) {
    absent_.popFront();
    ++drop;
  }
  if (drop == 0) return;
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(drop));
  dropped_ += drop;
}

void Delivery::reportDropped() {
  if (dropped_ == 0) return;
  std::fprintf(stderr,
               "wirelatch: %llu events published while no peer was there were dropped, the "
               "oldest first; at most %zu events (%s) are kept for a peer to come\n",
               static_cast<unsigned long long>(dropped_), bounds.absentEvents.load(),
               amount(bounds.absentBytes.load()).c_str());
  std::fflush(stderr);
  dropped_ = 0;
}

void Delivery::unpeer(broker::core_manager& mgr, const Behind& b) {
  caf::actor peer =
      mgr.find_output_peer_hdl([&](const caf::actor& a) { return a.address() == b.peer; });
  if (!peer) return;
  const caf::node_id node = peer.node();
  // Its queue goes now; nothing more is sent to it, not even the end of the
  // peering, since it takes nothing.
  mgr.remove_peer(peer, caf::make_error(caf::sec::runtime_error), true, false);
  char why[160];
  std::snprintf(why, sizeof why, "fell %zu events (%s) behind", b.events,
                amount(b.bytes).c_str());
  disconnectPeer(mgr.self()->system(), node, [why = std::string(why)](const std::string& address) {
    std::fprintf(stderr, "wirelatch: peer %s %s; it is unpeered and its connection closed\n",
                 address.c_str(), why.c_str());
    std::fflush(stderr);
  });
}

std::string takeCoreHandler(caf::actor_system& system, broker::core_actor_type* core) {
  if (core == nullptr) return "the endpoint has no core";
  // The first task puts the handler in place as it is rendered.
  onCore(core, [](broker::core_manager&) {});
  // The second one is asked for: the handler answers it with a value, while
  // the core's default handler, and one that drops what it does not know,
  // answer it with an error.
  caf::scoped_actor self{system, true};
  std::string why;
  self->request(caf::actor_cast<caf::actor>(core), caf::infinite,
                CoreTask{core, [](broker::core_manager&) {}})
      .receive([] {},
               [&](const caf::error& e) {
                 why = system.render(e);
                 if (why.empty()) why = "no answer";
               });
  if (why.empty()) return {};
  return "the endpoint's core did not take wirelatch's handler for the messages it does not know (" +
         why + "), so no bound on what is kept for peers would hold";
}

void onCore(broker::core_actor_type* core, std::function<void(broker::core_manager&)> task,
            std::chrono::milliseconds delay) {
  if (core == nullptr) return;
  caf::actor hdl = caf::actor_cast<caf::actor>(core);
  if (delay.count() > 0)
    caf::delayed_anon_send(hdl, delay, CoreTask{core, std::move(task)});
  else
    caf::anon_send(hdl, CoreTask{core, std::move(task)});
}

broker::core_actor_type* coreActor(const caf::actor& core) {
  return dynamic_cast<broker::core_actor_type*>(caf::actor_cast<caf::abstract_actor*>(core));
}

}  // namespace wirelatch
