#include "retrieval/retrieval.h"

#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "base/files.h"
#include "base/io.h"
#include "base/plainlog.h"
#include "retrieval/finder.h"
#include "retrieval/httpapi.h"
#include "vfs/vfs.h"

namespace retrieval {

namespace {

class StdoutWriter : public base::Writer {
 public:
  base::IOResult Write(base::Bytes d) override { return base::WriteFd(STDOUT_FILENO, d, "/dev/stdout"); }
};

}  // namespace

base::Status HTTPMain(base::Configuration cfg, std::vector<std::string>) {
  return httpapi::StartHTTP(base::Context::Background(), cfg);
}

base::Status SearchMain(base::Configuration cfg, std::vector<std::string> args) {
  if (args.empty()) return base::Error("missing uid argument");
  const std::string uid = args[0];
  finder::RegisterReadKinds();
  auto f = finder::NewFinder(cfg);
  if (!f.ok()) return base::Errorf("Can't search: {}", f.error());
  auto refreshed = (*f)->Refresh();
  if (!refreshed.ok()) return base::Errorf("Can't search: {}", refreshed.error());
  base::PlainPrintf("Searching {} indexes for {}", refreshed->Opened, uid);
  auto stream = (*f)->GetFile(uid);
  if (!stream.ok()) return base::Wrap(stream.error(), "Failed to search");
  StdoutWriter out;
  base::IOResult r = base::Copy(out, **stream);
  (void)(*stream)->Close();
  if (r.n > 0) base::PlainPrintf("Wrote a total of {} bytes", r.n);
  if (!r.ok()) return base::Wrap(*r.err, "Failed to search");
  return base::Ok();
}

base::Status CatMain(base::Configuration, std::vector<std::string> args) {
  finder::RegisterReadKinds();
  StdoutWriter out;
  size_t failed = 0;
  for (const auto& path : args) {
    auto f = vfs::Open(path);
    if (!f.ok()) {
      base::PlainPrintf("Failed to open {}: {}", path, f.error());
      ++failed;
      continue;
    }
    base::IOResult r = base::Copy(out, **f);
    if (!r.ok()) {
      base::PlainPrintf("Failed to read {}: {}", path, *r.err);
      ++failed;
    } else if (r.n < finder::PCAPGlobalHeader().size()) {
      // Every segment begins with its PCAP header.
      base::PlainPrintf("Failed to read {}: it holds {} bytes, less than a PCAP header", path, r.n);
      ++failed;
    }
    (void)(*f)->Close();
  }
  if (failed > 0) return base::Errorf("cat: {} of {} files could not be read whole", failed, args.size());
  return base::Ok();
}

}  // namespace retrieval
