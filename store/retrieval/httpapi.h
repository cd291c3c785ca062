// The HTTP API: one UID's packets as a PCAP download, the printable text
// of its payloads, a range of UIDs, and the search page.
//
//   /skerry/v1/?uid=U[&limit=N]   /skerry/v2/U.pcap[?limit=N]
//   /skerry/v3/U.txt              /skerry/range/?start=A&end=B
//   /ui/?uid=U                    anything else: 303 to /ui/
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/config.h"
#include "base/context.h"
#include "base/error.h"
#include "retrieval/finder.h"

namespace http {
class BoundPort;
}

namespace retrieval {

struct ServerSettings {
  // For the whole request; its head has a deadline of its own (10 s).
  std::chrono::seconds readTimeout{300};
  // Applies to each write to the client, so a large capture can take as
  // long as it needs while a stalled client is dropped.
  std::chrono::seconds writeTimeout{60};
  // Called once the listener is bound, with the port (useful with port 0).
  std::function<void(int port)> listening;
  // Serves from this finder instead of building the configured one.
  std::shared_ptr<Finder> finder;
  // Serves on this port, bound before, instead of binding HTTPBind.
  std::shared_ptr<http::BoundPort> bound;
};

// Serves until `ctx` ends. An empty HTTPBind logs "HTTP API Disabled" and
// returns at once.
base::Status StartHTTP(const base::Context& ctx, const base::Configuration& cfg);
base::Status StartHTTPWith(const base::Context& ctx, const base::Configuration& cfg,
                           const ServerSettings& settings);

// The download name's UID part: every byte outside [A-Za-z0-9._-] becomes
// "_", so a request can never shape the header.
std::string SafeFilePart(std::string_view s);

// The search page for the values given (exposed for tests).
struct PageModel {
  std::string UID;
  int64_t Size = 0;
  std::optional<base::Error> Error;
};
std::string RenderPage(const PageModel& m);

}  // namespace retrieval
