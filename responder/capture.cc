#include "capture.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "logger.h"
#include "reflect.h"

namespace parrystep {

void FrameRecycler::operator()(Frame* f) const {
  if (f->pool) {
    f->pool->release(f);
  } else {
    delete f;
  }
}

FramePool::~FramePool() {
  for (Frame* list : {own_, returned_.load()}) {
    while (list) delete std::exchange(list, list->next);
  }
}

FramePtr FramePool::acquire() {
  if (!own_) own_ = returned_.exchange(nullptr, std::memory_order_acquire);
  if (Frame* f = own_) {
    own_ = f->next;
    f->next = nullptr;
    free_.fetch_sub(1, std::memory_order_relaxed);
    return FramePtr(f);
  }
  auto* f = new Frame;
  f->pool = this;
  return FramePtr(f);
}

void FramePool::release(Frame* f) {
  if (free_.fetch_add(1, std::memory_order_relaxed) >= cap_) {
    free_.fetch_sub(1, std::memory_order_relaxed);
    delete f;
    return;
  }
  f->next = returned_.load(std::memory_order_relaxed);
  // Retries only when another release came in between; no one waits here.
  while (!returned_.compare_exchange_weak(f->next, f, std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
}

CaptureHandle::~CaptureHandle() {
  if (pcap_) pcap_close(pcap_);
}

bool CaptureHandle::send(std::span<const uint8_t> frame, std::string* err) {
  if (pcap_sendpacket(pcap_, frame.data(), static_cast<int>(frame.size())) == 0) return true;
  if (err) *err = pcap_geterr(pcap_);
  return false;
}

PacketSource::PacketSource(CaptureHandle& handle, std::string name, LinkWatcher* links)
    : handle_(handle),
      name_(std::move(name)),
      linkType_(pcap_datalink(handle.raw())),
      links_(links && links->listening() ? links : nullptr),
      // Frames in flight: the queue, one per forwarder and one per handler.
      pool_(kSourceQueueCapacity + 1024),
      queue_(kSourceQueueCapacity) {
  if (links_) index_ = links_->indexOf(name_);
  // Capture devices that are no interface of their own ("any") have no link
  // to watch.
  if (index_ == 0) links_ = nullptr;
  if (links_) {
    watch_ = links_->watch(index_, [this](bool up) { linkChanged(up); });
    // Down before the watch began: the reader starts out waiting.
    if (links_->state(index_, name_) != LinkState::Up) pcap_breakloop(handle_.raw());
  }
  reader_ = std::jthread([this](std::stop_token st) { run(st); });
}

PacketSource::~PacketSource() {
  stop();
  if (links_) links_->unwatch(watch_);
}

void PacketSource::stop() {
  if (!reader_.joinable()) return;
  reader_.request_stop();
  pcap_breakloop(handle_.raw());
  reader_.join();
}

void PacketSource::linkChanged(bool up) {
  // While the interface is down libpcap wakes every millisecond to see
  // whether it is back; the reader waits here instead.
  if (!up) pcap_breakloop(handle_.raw());
  {
    std::lock_guard lk(linkMu_);
    linkChanged_ = true;
  }
  linkCv_.notify_all();
}

void PacketSource::onPacket(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  auto* self = reinterpret_cast<PacketSource*>(user);
  // The frame before this one goes on now, known not to be the last at hand.
  if (self->held_ && !self->queue_.send(std::move(self->held_), self->readerStop_, true)) {
    pcap_breakloop(self->handle_.raw());
  }
  FramePtr f = self->pool_.acquire();
  f->bytes.assign(bytes, bytes + h->caplen);
  self->held_ = std::move(f);
}

bool PacketSource::recover(std::stop_token st, int status, std::chrono::milliseconds& backoff) {
  if (st.stop_requested()) return false;
  std::unique_lock lk(linkMu_);
  if (links_) {
    // Broken off by the watcher, or a read error: what the link is now
    // decides. Down, the reader sleeps until the link changes again.
    for (;;) {
      linkChanged_ = false;
      lk.unlock();
      const LinkState state = links_->state(index_, name_);
      lk.lock();
      if (state == LinkState::Gone) return false;
      if (state == LinkState::Up) break;
      if (!linkCv_.wait(lk, st, [&] { return linkChanged_; })) return false;
      backoff = std::chrono::milliseconds(1);
    }
    if (status == PCAP_ERROR_BREAK) return true;
  } else if (status == PCAP_ERROR_BREAK || if_nametoindex(name_.c_str()) == 0) {
    // Without the watcher only the stop breaks the loop. A read error while
    // the interface still exists is passing (it went down, a buffer
    // overran); once the interface is gone the handle is broken for good
    // and its capture has ended.
    return false;
  }
  // A read error on an interface that is up: a while before the next read,
  // longer each time it repeats.
  linkChanged_ = false;
  linkCv_.wait_for(lk, st, backoff, [&] { return linkChanged_; });
  backoff = std::min(backoff * 2, std::chrono::milliseconds(200));
  return !st.stop_requested();
}

void PacketSource::run(std::stop_token st) {
  readerStop_ = st;
  auto backoff = std::chrono::milliseconds(1);
  while (!st.stop_requested()) {
    const int n = pcap_dispatch(handle_.raw(), -1, &PacketSource::onPacket,
                                reinterpret_cast<u_char*>(this));
    // The last frame of the call: the capture ring held no more behind it,
    // so whoever takes it may spend a while on it before the next read.
    if (held_ && !queue_.send(std::move(held_), st, false)) break;
    if (n >= 0) {
      backoff = std::chrono::milliseconds(1);
      continue;
    }
    if (!recover(st, n, backoff)) break;
  }
  held_.reset();
  queue_.close();
}

std::vector<std::string> parseZeekInterfaces(std::string_view ifs) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = ifs.find(',', start);
    std::string_view entry = ifs.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                               : comma - start);
    entry = entry.substr(0, entry.find('~'));
    names.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

std::vector<std::string> uniqueInterfaces(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& n : names) {
    if (out.size() == kMaxHandles) break;
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

namespace {

// Asks the kernel about interface `name` with `request`; false when it has
// no such interface (or the name cannot be one).
bool interfaceRequest(const std::string& name, unsigned long request, ifreq& req) {
  req = ifreq{};
  if (name.empty() || name.size() >= sizeof req.ifr_name) return false;
  std::memcpy(req.ifr_name, name.data(), name.size());
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ioctl(fd, request, &req) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool isLoopbackInterface(const std::string& name) {
  ifreq req;
  return interfaceRequest(name, SIOCGIFFLAGS, req) && (req.ifr_flags & IFF_LOOPBACK) != 0;
}

std::optional<int> captureLength(const std::string& name) {
  ifreq req;
  if (!interfaceRequest(name, SIOCGIFMTU, req) || req.ifr_mtu <= 0) return std::nullopt;
  return req.ifr_mtu + kLinkOverhead;
}

pcap_t* newPCAPHandle(const std::string& iface, const std::string& filter, std::string& err) {
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_t* p = pcap_create(iface.c_str(), errbuf);
  if (!p) {
    err = errbuf;
    return nullptr;
  }
  auto fail = [&](std::string msg) {
    err = std::move(msg);
    pcap_close(p);
    return nullptr;
  };
  pcap_set_immediate_mode(p, 1);
  if (const auto len = captureLength(iface)) pcap_set_snaplen(p, *len);
  const int rc = pcap_activate(p);
  if (rc < 0) {
    const std::string detail = pcap_geterr(p);
    std::string msg = fmt::format("{}: {}", iface, pcap_statustostr(rc));
    if (!detail.empty() && detail != pcap_statustostr(rc)) msg += fmt::format(" ({})", detail);
    return fail(std::move(msg));
  }
  // Without this a handle also sees the frames sent out of its interface:
  // the reflections of another handle on the same interface, and any GENEVE
  // the host itself sends, which would then be reflected again.
  if (pcap_setdirection(p, PCAP_D_IN) != 0) {
    return fail(fmt::format("{}: cannot capture inbound frames only: {}", iface, pcap_geterr(p)));
  }
  bpf_program prog{};
  if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return fail(fmt::format("{}: bad filter \"{}\": {}", iface, filter, pcap_geterr(p)));
  }
  const int set = pcap_setfilter(p, &prog);
  pcap_freecode(&prog);
  if (set != 0) return fail(fmt::format("{}: cannot set filter: {}", iface, pcap_geterr(p)));
  return p;
}

initResponse initHandlesAndChannels(const std::vector<std::string>& names) {
  initResponse r;
  r.links = std::make_unique<LinkWatcher>();
  const std::vector<std::string> unique = uniqueInterfaces(names);
  for (const auto& name : unique) {
    if (isLoopbackInterface(name)) {
      fatal(fmt::format("Failed to create PCAP handle: {}: is a loopback interface; every "
                        "reflection sent there would come back in and be reflected again",
                        name));
    }
  }
  for (const auto& name : unique) {
    std::string err;
    pcap_t* p = newPCAPHandle(name, kCaptureFilter, err);
    if (!p) fatal(fmt::format("Failed to create PCAP handle: {}", err));
    r.handles.push_back(std::make_unique<CaptureHandle>(p));
    r.sources.push_back(std::make_unique<PacketSource>(*r.handles.back(), name, r.links.get()));
    r.channels.push_back(&r.sources.back()->packets());
  }
  return r;
}

std::vector<std::string> captureStatistics(const initResponse& init) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < init.handles.size(); ++i) {
    pcap_stat st{};
    if (pcap_stats(init.handles[i]->raw(), &st) != 0) continue;
    lines.push_back(fmt::format("Capture on {}: {} frames received, {} dropped",
                                init.sources[i]->name(), st.ps_recv, st.ps_drop));
  }
  return lines;
}

namespace {

// What a forwarder does with a frame, done by the capture reader in its
// place while the forwarder waits with nothing queued: the hand-over, so
// that the forwarder is woken only when frames queue up. The reader never
// waits here: a frame that cannot be handed over at once is queued for the
// forwarder.
class ForwardInPlace : public Channel<FramePtr>::StandIn {
 public:
  ForwardInPlace(std::stop_token st, uint8_t index, Rendezvous<PacketWrapper>& handover)
      : st_(std::move(st)), index_(index), handover_(handover) {}

  bool take(FramePtr& f, bool more) override {
    if (!f) return true;
    PacketWrapper w{index_, std::move(f)};
    // With no frame behind it in the ring, the reader may reflect it itself
    // on a waiting handler's place rather than wake that handler.
    if (handover_.trySend(w, st_, !more)) return true;
    f = std::move(w.packet);
    return false;
  }

 private:
  std::stop_token st_;
  uint8_t index_;
  Rendezvous<PacketWrapper>& handover_;
};

// The frames queued behind the one a forwarder offers, which handlers take
// themselves while it waits.
class QueuedFrames : public Rendezvous<PacketWrapper>::Feed {
 public:
  QueuedFrames(Channel<FramePtr>& frames, uint8_t index) : frames_(frames), index_(index) {}

  std::optional<PacketWrapper> next() override {
    FramePtr f;
    while (frames_.tryReceive(f)) {
      if (f) return PacketWrapper{index_, std::move(f)};
    }
    return std::nullopt;
  }
  std::size_t backlog() const override { return frames_.size(); }

 private:
  Channel<FramePtr>& frames_;
  uint8_t index_;
};

// One handler's decoding state and output buffer, and what it does with a
// frame.
class FrameReflector : public Rendezvous<PacketWrapper>::Work {
 public:
  FrameReflector(const std::vector<std::unique_ptr<CaptureHandle>>& handles, bool debug)
      : handles_(handles), debug_(debug) {}

  void handle(PacketWrapper w) override {
    if (!w.packet || w.index >= handles_.size()) return;
    CaptureHandle& handle = *handles_[w.index];
    const auto frame = w.packet->data();
    if (debug_) {
      std::string text = describeFrame(frame);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      printLine(text);
    }
    // Frames of other link types (a tunnel device, the "any" device) do not
    // begin with an Ethernet header.
    const ReflectResult res = handle.linkType() == DLT_EN10MB ? reflector_.reflect(frame)
                                                               : ReflectResult::NotEthernet;
    if (res != ReflectResult::Reflected) {
      if (debug_) printLine(fmt::format("Dropped frame: {}", describe(res)));
      return;
    }
    // A failed send (the interface went down) only loses this frame.
    if (debug_) {
      std::string err;
      if (!handle.send(reflector_.output(), &err)) {
        printLine(fmt::format("Failed to send reflected frame: {}", err));
      }
    } else {
      handle.send(reflector_.output());
    }
  }

 private:
  const std::vector<std::unique_ptr<CaptureHandle>>& handles_;
  const bool debug_;
  Reflector reflector_;
};

}  // namespace

void linkChannels(std::stop_token st, uint8_t index, Channel<FramePtr>& frames,
                  Rendezvous<PacketWrapper>& handover) {
  Rendezvous<PacketWrapper>::Sender tx(handover);
  ForwardInPlace inPlace(st, index, handover);
  QueuedFrames queued(frames, index);
  for (;;) {
    FramePtr f;
    if (frames.receive(f, st, &inPlace) != RecvStatus::Item) return;
    if (!f) continue;
    // With nothing queued behind it, the forwarder may reflect it itself on
    // a waiting handler's place; the reader goes on filling the queue.
    if (!tx.send(PacketWrapper{index, std::move(f)}, st, &queued, frames.size() == 0)) return;
  }
}

void pktHandler(std::stop_token st, const std::vector<std::unique_ptr<CaptureHandle>>& handles,
                Rendezvous<PacketWrapper>& handover, bool debug) {
  FrameReflector work(handles, debug);
  Rendezvous<PacketWrapper>::Receiver rx(handover, &work);
  while (std::optional<PacketWrapper> w = rx.receive(st)) work.handle(std::move(*w));
}

}  // namespace parrystep
