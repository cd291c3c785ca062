// store_s2_cli compress|decompress IN OUT [block size] [flush every N bytes] [workers]
// Hands our streams to other tools (the reference decoder check in golden/).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "s2/s2.h"

using namespace s2;

static int Fail(const char* what, const Status& st) {
  std::fprintf(stderr, "%s: %s\n", what, st.message().c_str());
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s compress|decompress IN OUT [block size] [flush every] [workers]\n", argv[0]);
    return 2;
  }
  int in = ::open(argv[2], O_RDONLY);
  int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) {
    std::perror("open");
    return 1;
  }
  FdSink sink(out, true);
  if (std::strcmp(argv[1], "compress") == 0) {
    WriterOptions opt;
    // A block size outside the limits is no error: the Writer clamps it, so 0 or text that is not
    // a number gives kMinBlockSize.
    if (argc > 4) opt.block_size = std::strtoull(argv[4], nullptr, 10);
    size_t flush_every = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
    if (argc > 6) opt.concurrency = static_cast<unsigned>(std::strtoul(argv[6], nullptr, 10));
    Writer w(&sink, opt);
    // Each read is at most one flush interval long, which sets the spacing: with 1000, a 2500-byte
    // file is read as 1000, 1000 and 500 bytes with a flush after each.
    std::vector<uint8_t> buf(flush_every ? flush_every : 1 << 20);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) return Fail("read", {Code::kIo, std::strerror(errno)});
      if (n == 0) break;
      if (Status st = w.Write(buf.data(), static_cast<size_t>(n)); !st.ok()) return Fail("write", st);
      if (flush_every) {
        if (Status st = w.Flush(); !st.ok()) return Fail("flush", st);
      }
    }
    // The Writer's destructor writes nothing out, so a block still being filled and the index
    // reach the sink only through this call.
    if (Status st = w.Close(); !st.ok()) return Fail("close", st);
  } else {
    FdSource src(in);
    Reader r(&src);
    Status st = r.LoadIndex();
    // Reading in order needs no index: a missing one is normal, and another index error is
    // reported but decoding still goes on.
    if (!st.ok() && st.code() != Code::kNoIndex) std::fprintf(stderr, "index: %s\n", st.message().c_str());
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      if (!n.ok()) {
        // The end of the stream arrives as an error status, not as a count of zero.
        if (n.status().code() == Code::kEndOfStream) break;
        return Fail("read", n.status());
      }
      if (Status ws = sink.Write(buf.data(), *n); !ws.ok()) return Fail("write", ws);
    }
  }
  if (Status st = sink.Close(); !st.ok()) return Fail("close", st);
  return 0;
}
