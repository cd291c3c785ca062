// skerrow-testsend: a test tool that plays the capture process. It frames
// packets into records tagged with a UID and writes them to the packet
// socket, so a running store can be fed without Zeek. Not for production
// use: it sends whatever it is given under the UIDs it is told.
//
//   skerrow-testsend -s SOCKET [-u UID] [-r FILE.pcap] [-n COUNT] [-b BYTES] [-k UIDS]
//
// With -r every packet of the capture is sent; otherwise COUNT made-up
// packets of BYTES bytes. With -k the packets are spread round-robin over
// UIDS UIDs (UID, UID-1, UID-2, ...). Prints the UIDs used, one a line.
#include <getopt.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/sendall.h"
#include "ingest/recordformat.h"

namespace {

struct Pkt {
  uint64_t sec, usec;
  uint32_t wirelen;
  std::string data;
};

// One socket record of one packet.
std::string Frame(const std::string& uid, const Pkt& p) {
  std::string out;
  ingest::AppendRecordHeader(
      out, static_cast<uint32_t>(ingest::kRecordHeaderSize + ingest::kCaptureHeaderSize + p.data.size()), 0, 1,
      uid.substr(0, 31));
  ingest::AppendCaptureHeader(out, p.sec, p.usec, static_cast<uint32_t>(p.data.size()), p.wirelen);
  return out + p.data;
}

const char kUsage[] =
    "usage: skerrow-testsend -s SOCKET [-u UID] [-r FILE.pcap] [-n COUNT] [-b BYTES] [-k UIDS]\n"
    "  a test tool: sends packets tagged with UIDs to a store's packet socket\n"
    "  -s SOCKET  the store's packet socket (its -pkt-bind)\n"
    "  -u UID     the UID to tag the packets with, 6 to 31 characters (default CTestSend01)\n"
    "  -r FILE    send every packet of this capture instead of made-up ones\n"
    "  -n COUNT   made-up packets to send (default 10)\n"
    "  -b BYTES   bytes per made-up packet, 0 to 65535 (default 200)\n"
    "  -k UIDS    spread the packets round-robin over UIDS UIDs: UID, UID-1, UID-2, ... (default 1)\n"
    "  -h         this help\n"
    "Prints the UIDs used, one a line.\n";

// A refused value: what is wrong, then the usage, status 2.
int Refuse(const std::string& why) {
  std::fprintf(stderr, "skerrow-testsend: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// A whole decimal number within [min, max], or nothing.
bool ParseNumber(const char* text, long min, long max, long* out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sock, uid = "CTestSend01", file;
  long count = 10, bytes = 200, uids = 1;
  ::opterr = 0;
  for (int c; (c = ::getopt(argc, argv, ":s:u:r:n:b:k:h")) != -1;) {
    switch (c) {
      case 's': sock = optarg; break;
      case 'u': uid = optarg; break;
      case 'r': file = optarg; break;
      case 'n':
        if (!ParseNumber(optarg, 0, LONG_MAX, &count))
          return Refuse("-n " + std::string(optarg) + ": COUNT must be a whole number of 0 or more");
        break;
      case 'b':
        if (!ParseNumber(optarg, 0, 65535, &bytes))
          return Refuse("-b " + std::string(optarg) + ": BYTES must be a whole number from 0 to 65535");
        break;
      case 'k':
        if (!ParseNumber(optarg, 1, 1000000, &uids))
          return Refuse("-k " + std::string(optarg) + ": UIDS must be a whole number from 1 to 1000000");
        break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      case ':': return Refuse(std::string("-") + static_cast<char>(::optopt) + " needs a value");
      default: return Refuse(std::string("unknown option -") + static_cast<char>(::optopt));
    }
  }
  if (::optind < argc) return Refuse(std::string("unexpected argument ") + argv[::optind]);
  if (sock.empty()) return Refuse("-s SOCKET is required");
  // The store needs a NUL inside the 32-byte UID field and drops UIDs shorter
  // than 6 characters; a UID cut short would be stored under another name.
  const std::string longest = uids > 1 ? uid + "-" + std::to_string(uids - 1) : uid;
  if (uid.size() < 6) return Refuse("-u " + uid + ": a UID has at least 6 characters (the store drops shorter ones)");
  if (longest.size() > 31)
    return Refuse("-u " + uid + ": " + longest + " is longer than the 31 characters a UID may have");
  sockaddr_un addr{};
  if (sock.size() >= sizeof addr.sun_path)
    return Refuse("-s " + sock + ": a socket path has at most " + std::to_string(sizeof addr.sun_path - 1) +
                  " bytes");

  std::vector<Pkt> pkts;
  if (!file.empty()) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.c_str(), err);
    if (p == nullptr) {
      std::fprintf(stderr, "skerrow-testsend: %s\n", err);
      return 1;
    }
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p, &h, &d) == 1) {
      pkts.push_back({static_cast<uint64_t>(h->ts.tv_sec), static_cast<uint64_t>(h->ts.tv_usec), h->len,
                      std::string(reinterpret_cast<const char*>(d), h->caplen)});
    }
    pcap_close(p);
  } else {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    for (long i = 0; i < count; ++i) {
      std::string data(static_cast<size_t>(bytes), '\0');
      for (long k = 0; k < bytes; ++k) data[static_cast<size_t>(k)] = static_cast<char>((i + k) & 0xff);
      pkts.push_back({static_cast<uint64_t>(now.tv_sec), static_cast<uint64_t>(now.tv_usec),
                      static_cast<uint32_t>(bytes), data});
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.size());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "skerrow-testsend: connect %s: %s\n", sock.c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<std::string> names;
  for (long k = 0; k < uids; ++k) names.push_back(k == 0 ? uid : uid + "-" + std::to_string(k));
  for (size_t i = 0; i < pkts.size(); ++i) {
    if (!base::SendAll(fd, Frame(names[i % names.size()], pkts[i]))) {
      std::fprintf(stderr, "skerrow-testsend: send: %s\n", std::strerror(errno));
      return 1;
    }
  }
  ::close(fd);
  for (const auto& n : names) std::printf("%s\n", n.c_str());
  return 0;
}
