// The reference for netns_bench.sh: the same capture (immediate mode,
// inbound only, the same filter) and the same reflection, done inline in
// the capture loop by one thread with no queues and no hand-overs. What it
// cannot keep up with, no arrangement of tasks can.
//   responder_inline_reference IFACE
#include <pcap/pcap.h>

#include <csignal>
#include <cstdio>

#include "capture.h"
#include "reflect.h"

namespace {
pcap_t* gHandle = nullptr;

struct Loop {
  pcap_t* pcap;
  parrystep::Reflector reflector;
};

void onFrame(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  auto* l = reinterpret_cast<Loop*>(user);
  if (l->reflector.reflect({bytes, h->caplen}) == parrystep::ReflectResult::Reflected) {
    const auto out = l->reflector.output();
    pcap_sendpacket(l->pcap, out.data(), static_cast<int>(out.size()));
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s IFACE\n", argv[0]);
    return 2;
  }
  std::string err;
  gHandle = parrystep::newPCAPHandle(argv[1], parrystep::kCaptureFilter, err);
  if (!gHandle) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::signal(SIGTERM, [](int) { pcap_breakloop(gHandle); });
  Loop loop{gHandle, {}};
  pcap_loop(gHandle, -1, onFrame, reinterpret_cast<u_char*>(&loop));
  pcap_stat st{};
  pcap_stats(gHandle, &st);
  std::printf("Capture on %s: %u frames received, %u dropped\n", argv[1], st.ps_recv, st.ps_drop);
  return 0;
}
