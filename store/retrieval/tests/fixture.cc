// Lays out a store root the way the write path and the janitor leave it,
// from a small script on standard input, and writes beside it what each UID
// was sent, so tests can compare what the store serves.
//
//   segment <path under root> [s2]   start a segment (and its index)
//   rec <uid> <packets> <tag> [size] append one record of the UID (payloads
//                                    padded to size bytes; "\xNN" in the
//                                    tag is that byte)
//   close <open|closed|sorted|queue> finish the segment: keep the ".opened"
//                                    marker, or not, also write the sorted
//                                    copy, or also queue it for indexing
//   optimize <index> [queue]         sort a finished index (and queue it)
//   expect <dir>                     write <dir>/<uid>.records (all records
//                                    sent for the UID, in order)
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "base/log.h"
#include "base/path.h"
#include "index/binary.h"
#include "index/index.h"
#include "notifier/notifier.h"
#include "retrieval/finder.h"
#include "vfs/pcapformat.h"
#include "vfs/vfs.h"

namespace {

void Put16BE(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

uint16_t Checksum(const std::string& h) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    sum += static_cast<uint32_t>(static_cast<uint8_t>(h[i]) << 8 | static_cast<uint8_t>(h[i + 1]));
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One Ethernet/IPv4/TCP packet behind its 16-byte record header.
std::string Packet(uint32_t seq, const std::string& payload, uint32_t ts) {
  std::string tcp;
  Put16BE(tcp, 40000);
  Put16BE(tcp, 80);
  tcp.append({static_cast<char>(seq >> 24), static_cast<char>(seq >> 16), static_cast<char>(seq >> 8),
              static_cast<char>(seq)});
  tcp.append(4, '\0');
  tcp.push_back(0x50);
  tcp.push_back(0x18);
  Put16BE(tcp, 512);
  Put16BE(tcp, 0);
  Put16BE(tcp, 0);
  std::string ip;
  ip.push_back(0x45);
  ip.push_back(0);
  Put16BE(ip, static_cast<uint16_t>(20 + tcp.size() + payload.size()));
  Put16BE(ip, static_cast<uint16_t>(seq));
  Put16BE(ip, 0x4000);
  ip.push_back(64);
  ip.push_back(6);
  Put16BE(ip, 0);
  ip.append({10, 0, 0, 1, 10, 0, 0, 2});
  uint16_t c = Checksum(ip);
  ip[10] = static_cast<char>(c >> 8);
  ip[11] = static_cast<char>(c & 0xff);
  std::string frame("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00", 14);
  frame += ip + tcp + payload;
  std::string rec;
  base::AppendLe32(rec, ts);
  base::AppendLe32(rec, seq % 1000000);
  base::AppendLe32(rec, static_cast<uint32_t>(frame.size()));
  base::AppendLe32(rec, static_cast<uint32_t>(frame.size()));
  return rec + frame;
}

struct Segment {
  std::string path;
  std::unique_ptr<vfs::WriteFlushCloser> w;
  std::unique_ptr<indexer::BinaryIndexWriter> idx;
  int64_t offset = 0;
};

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

int Fail(const std::string& what) {
  std::cerr << "fixture: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: fixture <root>");
  const std::string root = argv[1];
  retrieval::RegisterReadKinds();
  std::map<std::string, std::string> sent;
  std::optional<Segment> seg;
  uint32_t seq = 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd) || cmd[0] == '#') continue;
    if (cmd == "segment") {
      std::string rel, kind;
      in >> rel >> kind;
      Segment s;
      s.path = base::JoinPaths(root, rel);
      std::filesystem::create_directories(base::DirPath(s.path));
      auto be = vfs::New(kind == "s2" ? "s2" : "direct");
      if (!be.ok()) return Fail(be.error().Message());
      auto w = (*be)->Create(s.path, 65536);
      if (!w.ok()) return Fail(w.error().Message());
      s.w = std::move(*w);
      const std::string& hdr = vfs::PCAPGlobalHeader();
      if (!s.w->Write(base::AsBytes(hdr)).ok()) return Fail("write header");
      s.offset = static_cast<int64_t>(hdr.size());
      std::ofstream(s.path + ".index.opened").close();
      auto idx = indexer::NewBinaryIndexWriter(s.path + ".index", 0);
      if (!idx.ok()) return Fail(idx.error().Message());
      s.idx = std::move(*idx);
      seg = std::move(s);
    } else if (cmd == "rec") {
      if (!seg) return Fail("rec without segment");
      std::string uid, tag;
      int n = 0;
      size_t pad = 0;
      in >> uid >> n >> tag >> pad;
      tag = Unescape(tag);
      std::string bytes;
      for (int i = 0; i < n; ++i) {
        std::string payload = tag + "-" + std::to_string(i) + " GET /x HTTP/1.1\r\n\x01\x7f\x80\xff";
        if (payload.size() < pad) payload.resize(pad, 'p');
        bytes += Packet(seq, payload, 1700000000 + seq);
        ++seq;
      }
      if (!seg->w->Write(base::AsBytes(bytes)).ok()) return Fail("write segment");
      if (!seg->idx->AddUID(uid, {seg->path, seg->offset, static_cast<int64_t>(bytes.size())}).ok()) {
        return Fail("index");
      }
      seg->offset += static_cast<int64_t>(bytes.size());
      sent[uid] += bytes;
    } else if (cmd == "close") {
      if (!seg) return Fail("close without segment");
      std::string how;
      in >> how;
      if (!seg->w->Close().ok() || !seg->idx->Close().ok()) return Fail("close");
      const std::string idx = seg->path + ".index";
      if (how != "open") std::filesystem::remove(idx + ".opened");
      if (how == "sorted" || how == "queue") {
        auto r = indexer::GetReader(idx);
        if (!r.ok()) return Fail(r.error().Message());
        if (!(*r)->Optimize(idx + ".optimized.tmp").ok()) return Fail("optimize");
        std::filesystem::rename(idx + ".optimized.tmp", idx + ".optimized");
      }
      if (how == "queue") {
        // The queue lives under the first mount point, which is the root here.
        notifier::Notifier q(base::JoinPaths(root, "notifier", "optimized"), base::Log());
        if (!q.Add(idx + ".optimized").ok()) return Fail("queue");
      }
      seg.reset();
    } else if (cmd == "optimize") {
      // What the janitor does with a finished index.
      std::string idx, how;
      in >> idx >> how;
      idx = base::JoinPaths(root, idx);
      auto r = indexer::GetReader(idx);
      if (!r.ok()) return Fail(r.error().Message());
      if (!(*r)->Optimize(idx + ".optimized.tmp").ok()) return Fail("optimize");
      std::filesystem::rename(idx + ".optimized.tmp", idx + ".optimized");
      if (how == "queue") {
        notifier::Notifier q(base::JoinPaths(root, "notifier", "optimized"), base::Log());
        if (!q.Add(idx + ".optimized").ok()) return Fail("queue");
      }
    } else if (cmd == "expect") {
      std::string dir;
      in >> dir;
      std::filesystem::create_directories(dir);
      for (const auto& [uid, bytes] : sent) {
        std::ofstream out(base::JoinPaths(dir, uid + ".records"), std::ios::binary);
        out << bytes;
      }
    } else {
      return Fail("unknown command " + cmd);
    }
  }
  return 0;
}
