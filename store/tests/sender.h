// The test sender: frames records the way the capture process does and
// writes them to the packet socket. Test code only.
#pragma once

#include <pcap/pcap.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sendall.h"
#include "ingest/recordformat.h"
#include "vfs/pcapformat.h"

namespace storetest {

struct CapturedPacket {
  uint32_t sec = 0, usec = 0, wirelen = 0;
  std::string data;
};

// The 24-byte capture header and the bytes of one packet.
inline std::string CaptureRecord(const CapturedPacket& p, uint32_t caplen_override = 0) {
  std::string out;
  ingest::AppendCaptureHeader(out, p.sec, p.usec,
                              caplen_override ? caplen_override : static_cast<uint32_t>(p.data.size()), p.wirelen);
  out += p.data;
  return out;
}

// The PCAP record the store writes for a packet (usec already below 1e6).
inline std::string PCAPRecord(const CapturedPacket& p) {
  const uint32_t caplen = static_cast<uint32_t>(p.data.size());
  uint8_t h[vfs::kPCAPRecordHeaderSize];
  vfs::WritePCAPRecordHeader(h, {p.sec, p.usec, caplen, std::max(p.wirelen, caplen)});
  return std::string(reinterpret_cast<const char*>(h), sizeof h) + p.data;
}

// A whole socket record around a payload; `size` 0 means the true size.
inline std::string Frame(const std::string& uid, uint32_t pkts, const std::string& payload,
                         uint32_t size = 0) {
  std::string out;
  ingest::AppendRecordHeader(out, size ? size : static_cast<uint32_t>(ingest::kRecordHeaderSize + payload.size()),
                             0xdeadbeef /* reserved */, pkts, uid);
  out += payload;
  return out;
}

inline std::string FramePackets(const std::string& uid, const std::vector<CapturedPacket>& pkts) {
  std::string payload;
  for (const auto& p : pkts) payload += CaptureRecord(p);
  return Frame(uid, static_cast<uint32_t>(pkts.size()), payload);
}

inline std::vector<CapturedPacket> ReadCapture(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) throw std::runtime_error(err);
  std::vector<CapturedPacket> out;
  pcap_pkthdr* h;
  const u_char* d;
  while (pcap_next_ex(p, &h, &d) == 1) {
    out.push_back({static_cast<uint32_t>(h->ts.tv_sec), static_cast<uint32_t>(h->ts.tv_usec), h->len,
                   std::string(reinterpret_cast<const char*>(d), h->caplen)});
  }
  pcap_close(p);
  return out;
}

// Connects to the socket, retrying while the receiver starts (up to 5 s).
inline int Connect(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace storetest
