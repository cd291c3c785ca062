// Capture handles, the packet sources that read them, and the tasks that
// move frames from the sources to the handlers.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel.h"
#include "links.h"

namespace parrystep {

inline constexpr const char* kCaptureFilter = "udp and port 6081";
inline constexpr std::size_t kMaxHandles = 256;
inline constexpr std::size_t kSourceQueueCapacity = 1000;
// An Ethernet header with one VLAN tag, beyond the IPv4 packet.
inline constexpr int kLinkOverhead = 18;

class FramePool;

// One captured frame in a buffer that goes back to its pool when released.
struct Frame {
  std::vector<uint8_t> bytes;
  FramePool* pool = nullptr;
  Frame* next = nullptr;  // in the pool's lists while free
  std::span<const uint8_t> data() const { return bytes; }
};

struct FrameRecycler {
  void operator()(Frame* f) const;
};
using FramePtr = std::unique_ptr<Frame, FrameRecycler>;

// Free buffers for one packet source. Once as many buffers exist as frames
// are ever in flight, capturing a frame allocates nothing. Keeps at most
// `cap` free buffers so a burst does not pin its memory for ever.
//
// One task acquires (the capture reader); any task releases. Neither takes
// a lock, so a handler giving a buffer back can never hold the reader up:
// released buffers gather on a list that the reader takes whole once its
// own list has run dry.
class FramePool {
 public:
  explicit FramePool(std::size_t cap) : cap_(cap) {}
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  FramePtr acquire();
  void release(Frame* f);
  std::size_t freeCount() const { return free_.load(std::memory_order_acquire); }

 private:
  Frame* own_ = nullptr;                  // the acquiring task's free buffers
  std::atomic<Frame*> returned_{nullptr};  // released since it last looked
  std::atomic<std::size_t> free_{0};       // buffers on either list
  std::size_t cap_;
};

// A live capture handle, on which every handler task sends at once.
// libpcap's send on Linux is a plain send on the capture's socket, which the
// kernel serialises itself; serialising it here as well made the handlers
// queue on a lock at high rates, each hand-over of the lock a wake-up. The
// one thing the senders share is the handle's error text, written by a send
// that fails: two that fail at the same moment may mix their texts, which
// stay within the handle's fixed buffer.
class CaptureHandle {
 public:
  explicit CaptureHandle(pcap_t* p) : pcap_(p), linkType_(pcap_datalink(p)) {}
  ~CaptureHandle();
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;

  pcap_t* raw() const { return pcap_; }
  int linkType() const { return linkType_; }
  // True when the whole frame was handed to the interface; otherwise fills
  // `err` when given.
  bool send(std::span<const uint8_t> frame, std::string* err = nullptr);

 private:
  pcap_t* pcap_;
  int linkType_;
};

// What a forwarder hands to the handlers.
struct PacketWrapper {
  uint8_t index = 0;  // position of the capturing interface's handle
  FramePtr packet;
};

// Reads one handle in capture order into a queue on a reader thread of its
// own, and closes the queue when the capture ends. With `links`, an
// interface that goes down has its reader woken out of libpcap and sleeping
// until the link changes again, and one that is gone ends the capture.
class PacketSource {
 public:
  PacketSource(CaptureHandle& handle, std::string name, LinkWatcher* links = nullptr);
  ~PacketSource();
  PacketSource(const PacketSource&) = delete;
  PacketSource& operator=(const PacketSource&) = delete;

  Channel<FramePtr>& packets() { return queue_; }
  const std::string& name() const { return name_; }
  int linkType() const { return linkType_; }
  // Breaks the capture loop and waits for the reader to end.
  void stop();

 private:
  void run(std::stop_token st);
  static void onPacket(u_char* user, const pcap_pkthdr* h, const u_char* bytes);
  // From the link watcher's thread.
  void linkChanged(bool up);
  // After a read that did not return frames: false when the capture has
  // ended (the interface is gone, or the stop came).
  bool recover(std::stop_token st, int status, std::chrono::milliseconds& backoff);

  CaptureHandle& handle_;
  std::string name_;
  int linkType_;
  LinkWatcher* links_;
  unsigned index_ = 0;  // the interface's, when the watcher tells its changes
  int watch_ = 0;
  std::mutex linkMu_;
  std::condition_variable_any linkCv_;
  bool linkChanged_ = false;
  FramePool pool_;
  Channel<FramePtr> queue_;
  // The frame last read, held back until the reader knows whether another
  // follows it in the same read.
  FramePtr held_;
  std::stop_token readerStop_;
  std::jthread reader_;
};

struct initResponse {
  std::unique_ptr<LinkWatcher> links;  // for every source, so it goes last
  std::vector<std::unique_ptr<CaptureHandle>> handles;
  std::vector<std::unique_ptr<PacketSource>> sources;
  std::vector<Channel<FramePtr>*> channels;  // channels[i] belongs to handles[i]
};

// Splits `ifs` at "," and keeps the text before each entry's first "~".
std::vector<std::string> parseZeekInterfaces(std::string_view ifs);

// The interfaces to open: the list with repeated names dropped (two handles
// on one interface would capture each frame twice and reflect it twice), at
// most kMaxHandles of them, in order of first appearance.
std::vector<std::string> uniqueInterfaces(const std::vector<std::string>& names);

// True when `name` is a loopback interface of this network namespace. A
// frame sent on loopback comes straight back in as an inbound frame, so a
// reflection there would be captured and reflected again without end.
bool isLoopbackInterface(const std::string& name);

// The capture length for `name`: its MTU plus kLinkOverhead, or none when
// the kernel knows no such interface.
//
// libpcap sizes every slot of its capture ring for the longest frame the
// capture length allows. With its own default length, on an interface with
// segmentation or receive offloads (most have them, veth pairs included)
// that is 64 KiB a slot, and its default buffer then holds only 32 frames:
// in immediate mode a pause of a third of a millisecond in the reader at
// 100,000 frames/s overruns it. Cut to the MTU, the same buffer holds over
// a thousand. A longer frame could not be sent back out of the interface
// anyway.
std::optional<int> captureLength(const std::string& name);

// Opens an immediate-mode capture of inbound frames on `iface` with
// `filter`; on failure returns null and sets `err`.
pcap_t* newPCAPHandle(const std::string& iface, const std::string& filter, std::string& err);

// Opens every interface and starts its packet source; ends the process
// through the fatal log on the first interface that cannot be opened, and
// before opening any when one of them is a loopback interface.
initResponse initHandlesAndChannels(const std::vector<std::string>& names);

// "Capture on <name>: <n> frames received, <n> dropped" per interface, from
// libpcap's counters, for the debug output at shutdown.
std::vector<std::string> captureStatistics(const initResponse& init);

// Hands the frames of one interface's queue to the handlers. While it waits
// for a frame, the interface's capture reader hands frames over in its
// place, so it is woken only once frames queue up.
void linkChannels(std::stop_token st, uint8_t index, Channel<FramePtr>& frames,
                  Rendezvous<PacketWrapper>& handover);

// Reflects frames from the hand-over queue on the capturing handle. While it
// waits, a task handing a frame over may reflect that frame itself with this
// handler's decoding state and buffer instead of waking it.
void pktHandler(std::stop_token st, const std::vector<std::unique_ptr<CaptureHandle>>& handles,
                Rendezvous<PacketWrapper>& handover, bool debug);

}  // namespace parrystep
