#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "capture.h"
#include "channel.h"

namespace parrystep {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> frameBytes() {
  // Ethernet + IPv4 (no options) + UDP to 6081 + an 8-byte GENEVE header.
  std::vector<uint8_t> f = {2, 0, 0, 0, 0, 0xb, 2, 0, 0, 0, 0, 0xa, 0x08, 0x00,
                            0x45, 0, 0, 36, 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 2, 192, 0, 2, 1,
                            0x03, 0xe8, 0x17, 0xc1, 0, 16, 0, 0, 0, 0, 0x65, 0x58, 0, 0, 1, 0};
  return f;
}

// A handler whose sends all fail (a dead handle refuses every send, as an
// interface that went down does) and which gets frames for handles that do
// not exist keeps taking frames.
TEST(PktHandler, FailedSendsAndUnknownHandlesDropOnlyThatFrame) {
  std::vector<std::unique_ptr<CaptureHandle>> handles;
  handles.push_back(std::make_unique<CaptureHandle>(pcap_open_dead(DLT_EN10MB, 65535)));
  Rendezvous<PacketWrapper> handover;
  FramePool pool(64);
  std::stop_source stop;
  std::jthread handler(pktHandler, stop.get_token(), std::cref(handles), std::ref(handover), false);
  // Bounds the test: a handler that died would leave a send waiting.
  std::jthread watchdog([&](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, own, 20s, [] { return false; }) && !own.stop_requested()) stop.request_stop();
  });
  const auto bytes = frameBytes();
  for (int i = 0; i < 200; ++i) {
    FramePtr f = pool.acquire();
    f->bytes = bytes;
    const uint8_t index = (i % 3 == 0) ? 7 : 0;
    ASSERT_TRUE(handover.send(PacketWrapper{index, std::move(f)}, stop.get_token())) << "frame " << i;
  }
  ASSERT_TRUE(handover.send(PacketWrapper{0, nullptr}, stop.get_token()));
  watchdog.request_stop();
  stop.request_stop();
}

// With debug every frame is described before it is handled, and a frame
// that is not reflected says why.
TEST(PktHandler, DebugDescribesEveryFrameAndWhyOneIsDropped) {
  std::vector<std::unique_ptr<CaptureHandle>> handles;
  handles.push_back(std::make_unique<CaptureHandle>(pcap_open_dead(DLT_EN10MB, 65535)));
  handles.push_back(std::make_unique<CaptureHandle>(pcap_open_dead(DLT_RAW, 65535)));
  Rendezvous<PacketWrapper> handover;
  FramePool pool(8);
  testing::internal::CaptureStdout();
  {
    std::stop_source stop;
    std::jthread handler(pktHandler, stop.get_token(), std::cref(handles), std::ref(handover), true);
    auto send = [&](uint8_t index, std::vector<uint8_t> bytes) {
      FramePtr f = pool.acquire();
      f->bytes = std::move(bytes);
      ASSERT_TRUE(handover.send(PacketWrapper{index, std::move(f)}, stop.get_token()));
    };
    send(0, frameBytes());                                 // reflected; the dead handle refuses it
    send(1, frameBytes());                                 // a raw-IP link: no Ethernet header
    std::vector<uint8_t> cut = frameBytes();
    cut.resize(20);
    send(0, cut);                                          // cut short
    // The handler has printed everything once it takes the next frame.
    send(0, {});
    stop.request_stop();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  std::size_t packets = 0;
  for (std::size_t p = out.find("PACKET: "); p != std::string::npos; p = out.find("PACKET: ", p + 1)) {
    ++packets;
  }
  EXPECT_GE(packets, 3u) << out;
  EXPECT_NE(out.find("Failed to send reflected frame: "), std::string::npos) << out;
  EXPECT_NE(out.find("Dropped frame: not an Ethernet frame"), std::string::npos) << out;
  EXPECT_NE(out.find("Dropped frame: IPv4 header does not decode"), std::string::npos) << out;
}

}  // namespace
}  // namespace parrystep
