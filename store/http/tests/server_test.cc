// The store's HTTP server against raw sockets: what a request may parse
// into, how replies are framed and end, and what waiting clients and closes
// cost others.
#include "http/server.h"
#include "http/source.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

// Counts events that tests wait for (a reply written out, a handler
// entered), with a generous deadline.
class Events {
 public:
  void Add() {
    std::lock_guard<std::mutex> l(mu_);
    n_++;
    cv_.notify_all();
  }
  bool WaitFor(int n, std::chrono::milliseconds wait = 30s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, wait, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 30s, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

constexpr size_t kSized = 200000;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A body of counts: each 8 bytes hold the number of the 8 before them, so
// that a piece out of its place, or sent twice, shows.
uint8_t CountByte(uint64_t at) { return static_cast<uint8_t>((at / 8) >> (8 * (at % 8))); }

std::string Counts(uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; i++) s[i] = static_cast<char>(CountByte(i));
  return s;
}

// `n` bytes of counts, each fill after `pause`; one that reaches `fail`
// bytes fails there.
class CountSource : public Source {
 public:
  CountSource(uint64_t n, std::chrono::milliseconds pause, std::function<void(bool)> ended,
              std::optional<uint64_t> fail = std::nullopt)
      : n_(n), pause_(pause), ended_(std::move(ended)), fail_(fail) {}
  base::IOResult Fill(base::MutableBytes room) override {
    std::this_thread::sleep_for(pause_);
    if (fail_ && at_ >= *fail_) return {0, base::Error("the store went away")};
    size_t k = static_cast<size_t>(std::min<uint64_t>(room.size(), std::min(n_, fail_.value_or(n_)) - at_));
    for (size_t i = 0; i < k; i++) room[i] = CountByte(at_ + i);
    at_ += k;
    if (at_ == n_) return {k, base::EndOfStream()};
    return {k, std::nullopt};
  }
  void End(bool whole) override { ended_(whole); }

 private:
  uint64_t n_, at_ = 0;
  std::chrono::milliseconds pause_;
  std::function<void(bool)> ended_;
  std::optional<uint64_t> fail_;
};

// A short body whose end (its files closed, say) waits for `wait`.
class SlowEndSource : public Source {
 public:
  explicit SlowEndSource(std::function<void()> wait) : wait_(std::move(wait)) {}
  base::IOResult Fill(base::MutableBytes room) override {
    size_t k = std::min<size_t>(room.size(), 100 - at_);
    std::memset(room.data(), 'e', k);
    at_ += k;
    if (at_ == 100) return {k, base::EndOfStream()};
    return {k, std::nullopt};
  }
  void End(bool) override { wait_(); }

 private:
  size_t at_ = 0;
  std::function<void()> wait_;
};

// A short body from a backend that can stall: each fill waits for `wait`;
// with `firstAtOnce`, all but the first, which is of 10 bytes, and the body
// is of 'f' bytes, not 's'.
class StallingSource : public Source {
 public:
  explicit StallingSource(std::function<void()> wait, bool firstAtOnce = false)
      : wait_(std::move(wait)), firstAtOnce_(firstAtOnce) {}
  base::IOResult Fill(base::MutableBytes room) override {
    if (!firstAtOnce_ || at_ > 0) wait_();
    size_t k = std::min<size_t>({room.size(), firstAtOnce_ ? size_t{10} : size_t{100}, 100 - at_});
    std::memset(room.data(), firstAtOnce_ ? 'f' : 's', k);
    at_ += k;
    if (at_ == 100) return {k, base::EndOfStream()};
    return {k, std::nullopt};
  }
  void End(bool) override {}
  bool MayStall() const override { return true; }

 private:
  size_t at_ = 0;
  std::function<void()> wait_;
  bool firstAtOnce_;
};

// `n` bytes of counts read from the disk (not a backend that can stall),
// whose first fill waits for `wait`.
class SlowDiskSource : public Source {
 public:
  SlowDiskSource(uint64_t n, std::function<void()> wait) : n_(n), wait_(std::move(wait)) {}
  base::IOResult Fill(base::MutableBytes room) override {
    if (at_ == 0) wait_();
    size_t k = static_cast<size_t>(std::min<uint64_t>(room.size(), n_ - at_));
    for (size_t i = 0; i < k; i++) room[i] = CountByte(at_ + i);
    at_ += k;
    if (at_ == n_) return {k, base::EndOfStream()};
    return {k, std::nullopt};
  }
  void End(bool) override {}

 private:
  uint64_t n_, at_ = 0;
  std::function<void()> wait_;
};

// A body from a backend that answers only once its request has ended: its
// first piece comes at once, the second waits for `ctx` and then fails.
class UntilGoneSource : public Source {
 public:
  UntilGoneSource(base::Context ctx, std::function<void()> entered, std::function<void()> gone)
      : ctx_(std::move(ctx)), entered_(std::move(entered)), gone_(std::move(gone)) {}
  base::IOResult Fill(base::MutableBytes room) override {
    if (first_) {
      first_ = false;
      room[0] = 'u';
      return {1, std::nullopt};
    }
    entered_();
    if (ctx_.WaitFor(std::chrono::seconds(60))) gone_();
    return {0, base::Error("the backend went away")};
  }
  void End(bool) override {}
  bool MayStall() const override { return true; }

 private:
  base::Context ctx_;
  bool first_ = true;
  std::function<void()> entered_, gone_;
};

// The threads of this process.
int Threads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

TEST(SplitHostPort, AddressForms) {
  struct Case {
    const char* in;
    const char* host;
    int port;
    const char* error;
  } cases[] = {
      {":3000", "", 3000, nullptr},
      {"127.0.0.1:0", "127.0.0.1", 0, nullptr},
      {"[::1]:9100", "::1", 9100, nullptr},
      {"localhost:", "localhost", 0, nullptr},
      {"3000", "", 0, "address 3000: no port (give host:port or :port)"},
      {"::1:3000", "", 0, "address ::1:3000: an IPv6 address goes in brackets, as [::1]:port"},
      {":70000", "", 0, "address :70000: the port is not a number from 0 to 65535"},
      {":http", "", 0, "address :http: the port is not a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

struct Reply {
  std::string status;                         // the status line
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string framing;  // "length", "chunked" or "close"
  bool whole = true;
};

class Server : public ::testing::Test {
 protected:
  void Start(HTTPLimits limits = {}) {
    srv_ = std::make_unique<HTTPServer>(limits);
    srv_->Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello\n", "text/plain");
    });
    srv_->Get("/sized", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          kSized, "application/octet-stream",
          [](size_t offset, size_t length, httplib::DataSink& sink) {
            std::string all = Pattern(kSized);
            return sink.write(all.data() + offset, std::min<size_t>(length, 16384));
          },
          [this](bool) { written_.Add(); });
    });
    srv_->Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
      auto n = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/plain", [n](size_t, httplib::DataSink& sink) {
        if (++*n > 3) {
          sink.done();
          return true;
        }
        std::string part = "part" + std::to_string(*n) + "\n";
        return sink.write(part.data(), part.size());
      });
    });
    // ?n=<bytes>&pause=<ms before each piece>[&fail=<bytes>], chunked
    // without &length.
    srv_->Get("/counted", [this](const httplib::Request& req, httplib::Response& res) {
      uint64_t n = std::stoull(req.get_param_value("n"));
      std::chrono::milliseconds pause(req.has_param("pause") ? std::stoi(req.get_param_value("pause")) : 0);
      std::optional<uint64_t> length, fail;
      if (req.has_param("length")) length = n;
      if (req.has_param("fail")) fail = std::stoull(req.get_param_value("fail"));
      SetSource(res, "application/octet-stream", length, std::make_shared<CountSource>(n, pause, [this](bool whole) {
                  (whole ? whole_ : cut_).Add();
                }, fail));
    });
    auto count = [](const httplib::Request& req, httplib::Response& res) {
      std::string out = std::to_string(req.params.size()) + "\n";
      for (const char* k : {"uid", "a", "b"}) {
        if (req.has_param(k)) out += std::string(k) + "=" + req.get_param_value(k) + "\n";
      }
      res.set_content(out, "text/plain");
    };
    srv_->Get("/values", count);
    srv_->Post("/values", count);
    srv_->Post("/hold", [this, count](const httplib::Request& req, httplib::Response& res) {
      entered_.Add();
      gate_.Wait();
      count(req, res);
    });
    // The rest of the answer, and the body, wait on a backend until the
    // gate opens.
    srv_->Get("/deferred", [this](const httplib::Request&, httplib::Response& res) {
      Defer(res, [this](const httplib::Request& req, httplib::Response& res, const base::Context&) {
        entered_.Add();
        gate_.Wait();
        res.set_content("late " + req.path + "\n", "text/plain");
      });
    });
    // A download from a backend: its first piece comes at once, the rest
    // once the gate opens.
    srv_->Get("/deferred-download", [this](const httplib::Request&, httplib::Response& res) {
      Defer(res, [this](const httplib::Request&, httplib::Response& res, const base::Context&) {
        auto wait = [this] {
          entered_.Add();
          gate_.Wait();
        };
        SetSource(res, "application/octet-stream", 100, std::make_shared<StallingSource>(wait, true));
      });
    });
    // The rest waits on a backend until its request ends (?at=rest), or its
    // body's second piece does (?at=body).
    srv_->Get("/until-gone", [this](const httplib::Request& req, httplib::Response& res) {
      const bool inRest = req.get_param_value("at") == "rest";
      Defer(res, [this, inRest](const httplib::Request&, httplib::Response& res, const base::Context& ctx) {
        started_.Add();
        if (inRest) {
          entered_.Add();
          if (ctx.WaitFor(std::chrono::seconds(60))) gone_.Add();
          res.set_content("late\n", "text/plain");
          return;
        }
        SetSource(res, "application/octet-stream", 100,
                  std::make_shared<UntilGoneSource>(ctx, [this] { entered_.Add(); }, [this] { gone_.Add(); }));
      });
    });
    srv_->Get("/stalling", [this](const httplib::Request&, httplib::Response& res) {
      SetSource(res, "application/octet-stream", 100, std::make_shared<StallingSource>([this] {
                  entered_.Add();
                  gate_.Wait();
                }));
    });
    // ?n=<bytes>: a download whose first piece is read from a disk that
    // answers once the gate opens.
    srv_->Get("/slowdisk", [this](const httplib::Request& req, httplib::Response& res) {
      uint64_t n = std::stoull(req.get_param_value("n"));
      SetSource(res, "application/octet-stream", n, std::make_shared<SlowDiskSource>(n, [this] {
                  entered_.Add();
                  gate_.Wait();
                }));
    });
    srv_->Get("/slowend", [this](const httplib::Request&, httplib::Response& res) {
      SetSource(res, "application/octet-stream", 100, std::make_shared<SlowEndSource>([this] {
                  ended_.Add();
                  gate_.Wait();
                }));
    });
    auto port = srv_->Bind("127.0.0.1:0");
    ASSERT_TRUE(port.ok());
    port_ = *port;
    serving_ = std::thread([this] { srv_->Serve(); });
  }
  void TearDown() override {
    gate_.Open();
    if (srv_) srv_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  int Connect(int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    return fd;
  }
  static void Send(int fd, const std::string& s) {
    // A request refused early may find the connection closed before all of
    // it is sent.
    (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }
  // Waits for the first byte of a reply.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 30000) == 1;
  }
  // Reads until the server closes (or 30 s pass); `end` is 0 for a close,
  // the error otherwise (ETIMEDOUT when the server kept the connection).
  static std::string ReadToEnd(int fd, int* end) {
    std::string out;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + 30s;
    *end = ETIMEDOUT;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      *end = n == 0 ? 0 : errno;
      break;
    }
    return out;
  }

  // The replies a connection gets until the server closes it; then closed.
  static std::vector<Reply> Replies(int fd);
  // Waits until what the connections hold satisfies `ok`.
  bool WaitHeld(const std::function<bool(uint64_t)>& ok) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ok(srv_->HeldBytes())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::unique_ptr<HTTPServer> srv_;
  std::thread serving_;
  int port_ = 0;
  Events written_, entered_, whole_, cut_, ended_, started_, gone_;
  Gate gate_;
};


std::string LowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The replies in `s`, read as a strict HTTP/1.1 client reads them; `heads`
// says which requests were HEAD (their replies have no body).
std::vector<Reply> Parse(std::string_view s, const std::vector<bool>& heads) {
  std::vector<Reply> out;
  while (!s.empty()) {
    Reply r;
    size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      r.status = std::string(s.substr(0, s.find("\r\n")));
      r.whole = false;
      out.push_back(r);
      break;
    }
    std::string_view head = s.substr(0, end);
    s.remove_prefix(end + 4);
    size_t nl = head.find("\r\n");
    r.status = std::string(head.substr(0, nl));
    while (nl != std::string_view::npos) {
      head.remove_prefix(nl + 2);
      nl = head.find("\r\n");
      std::string_view line = head.substr(0, nl);
      size_t colon = line.find(':');
      std::string value(line.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      r.headers[LowerCase(std::string(line.substr(0, colon)))] = value;
    }
    if (r.status.rfind("HTTP/1.1 100", 0) == 0) continue;
    bool noBody = out.size() < heads.size() && heads[out.size()];
    if (noBody) {
      r.framing = r.headers.count("transfer-encoding") ? "chunked" : r.headers.count("content-length") ? "length"
                                                                                                        : "close";
    } else if (r.headers.count("transfer-encoding")) {
      r.framing = "chunked";
      for (;;) {
        size_t le = s.find("\r\n");
        if (le == std::string_view::npos) {
          r.whole = false;
          s = {};
          break;
        }
        size_t n = std::stoul(std::string(s.substr(0, le)), nullptr, 16);
        s.remove_prefix(le + 2);
        if (n == 0) {
          s.remove_prefix(std::min<size_t>(2, s.size()));
          break;
        }
        if (s.size() < n + 2) {
          r.whole = false;
          s = {};
          break;
        }
        r.body += s.substr(0, n);
        s.remove_prefix(n + 2);
      }
    } else if (r.headers.count("content-length")) {
      r.framing = "length";
      size_t n = std::stoul(r.headers["content-length"]);
      r.whole = s.size() >= n;
      r.body = std::string(s.substr(0, n));
      s.remove_prefix(std::min(n, s.size()));
    } else {
      r.framing = "close";
      r.body = std::string(s);
      s = {};
    }
    out.push_back(r);
  }
  return out;
}

std::vector<Reply> Server::Replies(int fd) {
  int end = 0;
  std::string got = ReadToEnd(fd, &end);
  ::close(fd);
  return Parse(got, {});
}

// What one reply must show: its status line's start, headers that must be
// there with their value ("" for any) or must not ("-"), and its body.
struct Want {
  std::string status;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  std::string framing;
};

struct Exchange {
  const char* name;
  std::string request;       // sent at once
  std::vector<bool> heads;   // which requests are HEAD
  std::vector<Want> replies;  // every reply, in order; then the server closes
};

void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

std::string Lines(size_t n, const std::string& line) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += line;
  return out;
}

std::string Pairs(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += (i ? "&" : "") + std::string("a=") + std::to_string(i);
  return out;
}

std::string Form(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `body` as chunks of `each` bytes.
std::string Chunked(const std::string& path, const std::string& body, size_t each) {
  std::string out = "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += each) {
    std::string part = body.substr(i, each);
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

const std::string kGet = "GET /small HTTP/1.1\r\nHost: x\r\n";
const std::string kClose = "Connection: close\r\n\r\n";
const std::map<std::string, std::string> kCloses = {{"connection", "close"}, {"keep-alive", "-"}};

std::vector<Exchange> Exchanges() {
  const Want hello{"HTTP/1.1 200", kCloses, "hello\n", "length"};
  const Want parts{"HTTP/1.1 200", {}, "part1\npart2\npart3\n", ""};
  auto refused = [](const std::string& status, const std::string& text) {
    return Want{"HTTP/1.1 " + status, kCloses, status + " " + text + "\n", "length"};
  };
  auto kept = [](int max) {
    return Want{"HTTP/1.1 200",
                {{"keep-alive", "timeout=5, max=" + std::to_string(max)}, {"connection", "-"}},
                "hello\n",
                "length"};
  };
  Want http10Kept = kept(4);
  http10Kept.headers["connection"] = "keep-alive";
  Want unchunked = parts;
  unchunked.headers = {{"connection", "close"}, {"transfer-encoding", "-"}, {"content-length", "-"},
                       {"keep-alive", "-"}};
  unchunked.framing = "close";
  return {
      // What a request parses into is bounded: header lines, values.
      {"HundredHeaderLinesAreTaken", kGet + Lines(98, "a: 1\r\n") + kClose, {}, {hello}},
      {"HeaderLinePastTheLimit", kGet + Lines(99, "a: 1\r\n") + kClose, {},
       {refused("431", "Request Header Fields Too Large: more than 100 header lines")}},
      {"EmptyHeaderLinesCountToo", kGet + Lines(300000, "a:\n") + kClose, {},
       {refused("431", "Request Header Fields Too Large: more than 100 header lines")}},
      {"ThousandQueryValues", "GET /values?" + Pairs(1000) + " HTTP/1.1\r\nHost: x\r\n" + kClose, {},
       {{"HTTP/1.1 200", kCloses, "1000\na=0\n", "length"}}},
      {"QueryValuePastTheLimit", "GET /values?" + Pairs(1001) + " HTTP/1.1\r\nHost: x\r\n" + kClose, {},
       {refused("400", "Bad Request: more than 1000 values")}},
      {"EmptyPairsAreNoValues", "GET /values?" + std::string(5000, '&') + "b=1&& HTTP/1.1\r\nHost: x\r\n" + kClose,
       {}, {{"HTTP/1.1 200", kCloses, "1\nb=1\n", "length"}}},
      {"ThousandFormValues", Form("/values", Pairs(1000)), {}, {{"HTTP/1.1 200", kCloses, "1000\na=0\n", "length"}}},
      {"FormValuePastTheLimit", Form("/values", Pairs(1001)), {},
       {refused("400", "Bad Request: more than 1000 values")}},
      {"FormOfPairsIsRefusedBeforeItEnds", Form("/values", "uid=U&" + Lines(50000, "a&")), {},
       {refused("400", "Bad Request: more than 1000 values")}},
      {"QueryAndFormValuesCountTogether",
       Form("/values?" + Pairs(600), Pairs(401)), {},
       {refused("400", "Bad Request: more than 1000 values")}},
      // Pairs cut across chunks count once.
      {"ThousandChunkedFormValues", Chunked("/values", Pairs(1000), 7), {},
       {{"HTTP/1.1 200", kCloses, "1000\na=0\n", "length"}}},
      {"ChunkedFormValuePastTheLimit", Chunked("/values", Pairs(1001), 7), {},
       {refused("400", "Bad Request: more than 1000 values")}},
      // HTTP/1.0 knows no chunks and keeps a connection only when asked.
      {"HTTP10GetsABodyOfUnknownLengthUnchunked", "GET /chunks HTTP/1.0\r\n\r\n", {}, {unchunked}},
      {"HTTP10KeepAliveTakesNoChunkedReply",
       "GET /chunks HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + std::string("GET /small HTTP/1.0\r\n\r\n"), {},
       {unchunked}},
      {"HTTP10KeepAlive",
       "GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + std::string("GET /small HTTP/1.0\r\n\r\n"), {},
       {http10Kept, hello}},
      {"HTTP10WithoutKeepAliveCloses", "GET /small HTTP/1.0\r\n\r\n", {}, {hello}},
      {"HTTP10TransferEncodingWithoutLength",
       "POST /values HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n", {},
       {refused("400", "Bad Request: Transfer-Encoding in an HTTP/1.0 request")}},
      {"TransferEncodingBesideALength",
       "POST /values HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n", {},
       {refused("400", "Bad Request: Transfer-Encoding with Content-Length")}},
      // The keep-alive count goes down, and the reply that closes says so
      // alone.
      {"KeepAliveCountsDownToTheClose", Lines(5, kGet + "\r\n"), {},
       {kept(4), kept(3), kept(2), kept(1), hello}},
      {"ChunkedReplyToHTTP11", "GET /chunks HTTP/1.1\r\nHost: x\r\n" + kClose, {},
       {{"HTTP/1.1 200", {{"transfer-encoding", "chunked"}, {"content-length", "-"}}, "part1\npart2\npart3\n",
         "chunked"}}},
      // A HEAD says what the GET would: no length where it has none.
      {"HeadOfAChunkedReply", "HEAD /chunks HTTP/1.1\r\nHost: x\r\n\r\n" + kGet + kClose, {true, false},
       {{"HTTP/1.1 200", {{"transfer-encoding", "chunked"}, {"content-length", "-"}}, "", "chunked"}, hello}},
      {"HeadOfASizedReply", "HEAD /sized HTTP/1.1\r\nHost: x\r\n" + kClose, {true},
       {{"HTTP/1.1 200", {{"content-length", std::to_string(kSized)}}, "", "length"}}},
      // A refusal of HEAD is the head a GET would get, and no body.
      {"HeadPastTheBodyLimit", "HEAD /small HTTP/1.1\r\nHost: x\r\nContent-Length: 20000000\r\n\r\n", {true},
       {{"HTTP/1.1 413", {{"content-length", "22"}, {"connection", "close"}}, "", "length"}}},
      {"HeadOfTooManyValues", "HEAD /values?" + Pairs(1001) + " HTTP/1.1\r\nHost: x\r\n\r\n", {true},
       {{"HTTP/1.1 400", {{"content-length", "39"}}, "", "length"}}},
      {"HeadOfAnotherVersion", "HEAD /small HTTP/2.0\r\nHost: x\r\n\r\n", {true},
       {{"HTTP/1.1 505", {{"content-length", "31"}}, "", "length"}}},
      {"HeadOfTooManyHeaderLines", "HEAD /small HTTP/1.1\r\nHost: x\r\n" + Lines(100, "a: 1\r\n") + "\r\n", {true},
       {{"HTTP/1.1 431", {{"content-length", ""}}, "", "length"}}},
      {"HeadOfAMalformedTarget", "HEAD /sma\x7fll HTTP/1.1\r\nHost: x\r\n\r\n", {true},
       {{"HTTP/1.1 400", {{"content-length", "16"}}, "", "length"}}},
      // An absolute target is its path and query.
      {"AbsoluteTarget", "GET http://example.test:8080/values?a=1&b=2 HTTP/1.1\r\nHost: x\r\n" + kClose, {},
       {{"HTTP/1.1 200", kCloses, "2\na=1\nb=2\n", "length"}}},
      {"AbsoluteTargetAnyCase", "GET HTTPS://example.test/small HTTP/1.1\r\nHost: x\r\n" + kClose, {}, {hello}},
      {"AbsoluteTargetOfNoPathIsTheRoot", "GET http://example.test?a=1 HTTP/1.1\r\nHost: x\r\n" + kClose, {},
       {{"HTTP/1.1 404", kCloses, "", "length"}}},
      {"AbsoluteTargetWithoutAHost", "GET http:///small HTTP/1.1\r\nHost: x\r\n" + kClose, {},
       {refused("400", "Bad Request")}},
  };
}

class Requests : public Server, public ::testing::WithParamInterface<Exchange> {};

// Each request is answered, or refused, as it says; then the server closes
// the connection, cleanly.
TEST_P(Requests, AreAnsweredAsFramed) {
  const Exchange& e = GetParam();
  Start();
  int fd = Connect();
  Send(fd, e.request);
  int end = 0;
  std::string got = ReadToEnd(fd, &end);
  ::close(fd);
  EXPECT_EQ(end, 0) << "not closed cleanly: " << strerror(end);
  auto replies = Parse(got, e.heads);
  ASSERT_EQ(replies.size(), e.replies.size()) << got.substr(0, 600);
  for (size_t i = 0; i < replies.size(); i++) {
    const Reply& r = replies[i];
    const Want& w = e.replies[i];
    SCOPED_TRACE("reply " + std::to_string(i) + ": " + r.status);
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(r.status.rfind(w.status, 0), 0u);
    for (const auto& [name, value] : w.headers) {
      auto it = r.headers.find(name);
      if (value == "-") {
        EXPECT_EQ(it, r.headers.end()) << name << ": " << it->second;
      } else {
        ASSERT_NE(it, r.headers.end()) << name;
        if (!value.empty()) {
          EXPECT_EQ(it->second, value) << name;
        }
      }
    }
    if (w.body) {
      EXPECT_EQ(r.body, *w.body);
    }
    if (!w.framing.empty()) {
      EXPECT_EQ(r.framing, w.framing);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HTTPServer, Requests, ::testing::ValuesIn(Exchanges()),
                         [](const auto& info) { return std::string(info.param.name); });

// A close never resets a reply already written: what the client sends
// after the server has taken the request is read and dropped, so a client
// that reads late still reads the reply to its end and then the server's
// close, not a reset. The client's small receive buffer keeps most of the
// reply on the server's side until the client reads it.
TEST_F(Server, ByteSentAfterTheRequestDoesNotResetAClosingReply) {
  Start();
  int fd = Connect(4096);
  Send(fd, "GET /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(Readable(fd));  // the request has been taken
  Send(fd, "x");
  ASSERT_TRUE(written_.WaitFor(1));  // and the reply written, then the client reads
  int end = 0;
  std::string got = ReadToEnd(fd, &end);
  ::close(fd);
  EXPECT_EQ(end, 0) << strerror(end);
  auto replies = Parse(got, {});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].body == Pattern(kSized)) << replies[0].body.size();
}

TEST_F(Server, RequestPastTheLastKeptOneDoesNotResetTheReplies) {
  Start();
  int fd = Connect(4096);
  Send(fd, Lines(5, "GET /sized HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Readable(fd));
  // The fifth reply closes the connection; a sixth request comes after the
  // five were taken.
  Send(fd, "GET /sized HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(written_.WaitFor(5));
  int end = 0;
  std::string got = ReadToEnd(fd, &end);
  ::close(fd);
  EXPECT_EQ(end, 0) << strerror(end);
  auto replies = Parse(got, {});
  ASSERT_EQ(replies.size(), 5u);
  for (const auto& r : replies) EXPECT_TRUE(r.body == Pattern(kSized)) << r.body.size();
  EXPECT_EQ(replies[4].headers["connection"], "close");
}

// Connections that wait for their head or body hold no worker: with two
// workers in all, hundreds of waiting clients keep no one else waiting,
// and each of them is still served once it sends the rest.
TEST_F(Server, WaitingConnectionsHoldNoWorker) {
  HTTPLimits limits;
  limits.workers = 2;
  Start(limits);
  std::vector<int> heads, bodies, idle;
  for (int i = 0; i < 100; i++) {
    heads.push_back(Connect());
    Send(heads.back(), "GET /small HTTP/1.1\r\nHost: x\r\n");
    bodies.push_back(Connect());
    Send(bodies.back(),
         "POST /values HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 100000\r\n\r\nuid=");
    idle.push_back(Connect());
  }
  for (int i = 0; i < 10; i++) {
    int fd = Connect();
    Send(fd, kGet + kClose);
    int end = 0;
    std::string got = ReadToEnd(fd, &end);
    ::close(fd);
    ASSERT_EQ(end, 0);
    ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  }
  Send(heads[7], kClose);
  Send(bodies[7], std::string(100000 - 4, 'U'));
  for (int fd : {heads[7], bodies[7]}) {
    int end = 0;
    auto replies = Parse(ReadToEnd(fd, &end), {});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, "HTTP/1.1 200 OK");
  }
  for (auto* v : {&heads, &bodies, &idle}) {
    for (int fd : *v) ::close(fd);
  }
}

// A chunked form body counts against the budget of held bodies just as one
// of declared length: while one of either kind is held, one more of either
// that would pass the budget is refused, and once it has gone, it fits.
TEST_F(Server, ChunkedFormBodiesCountAsDeclaredOnes) {
  HTTPLimits limits;
  limits.heldBodiesMax = 100 << 10;
  Start(limits);
  std::string body = "uid=" + std::string(60 << 10, 'u');
  struct Case {
    bool firstChunked, secondChunked;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  int held = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.firstChunked ? "chunked" : "declared") + " then " +
                 (c.secondChunked ? "chunked" : "declared"));
    gate_.Close();
    int first = Connect();
    Send(first, c.firstChunked ? Chunked("/hold", body, 4096) : Form("/hold", body));
    ASSERT_TRUE(entered_.WaitFor(++held));
    int second = Connect();
    Send(second, c.secondChunked ? Chunked("/hold", body, 4096) : Form("/hold", body));
    int end = 0;
    auto refused = Parse(ReadToEnd(second, &end), {});
    ::close(second);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(refused[0].body, "503 Service Unavailable: too many request bodies in memory\n");
    gate_.Open();
    auto taken = Parse(ReadToEnd(first, &end), {});
    ::close(first);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].status, "HTTP/1.1 200 OK");
    EXPECT_EQ(taken[0].body.substr(0, 10), "1\nuid=uuuu");
  }
  // Once the others have gone, two at once fit when their sum does.
  std::string half = "uid=" + std::string(40 << 10, 'h');
  int a = Connect(), b = Connect();
  Send(a, Chunked("/values", half, 1000));
  Send(b, Form("/values", half));
  for (int fd : {a, b}) {
    int end = 0;
    auto r = Parse(ReadToEnd(fd, &end), {});
    ::close(fd);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "HTTP/1.1 200 OK");
  }
}

// Form bodies wait in memory until their values are taken; what all
// connections hold together is bounded, and a request past the bound is
// refused instead of waited for: here while the first body is still on its
// way, once its room has been taken.
TEST_F(Server, FormBodiesHeldTogetherAreBounded) {
  HTTPLimits limits;
  limits.heldBodiesMax = 100 << 10;
  Start(limits);
  std::string body = "uid=" + std::string(60 << 10, 'u');
  int first = Connect();
  Send(first, Form("/values", body).substr(0, 300));
  ASSERT_TRUE(WaitHeld([&](uint64_t held) { return held >= body.size(); }));
  int second = Connect();
  Send(second, Form("/values", body));
  auto refused = Replies(second);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].body, "503 Service Unavailable: too many request bodies in memory\n");
  Send(first, Form("/values", body).substr(300));
  auto taken = Replies(first);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].status, "HTTP/1.1 200 OK");
  EXPECT_EQ(taken[0].body.substr(0, 10), "1\nuid=uuuu");
  // Once the first body is let go, the same request fits.
  int third = Connect();
  Send(third, Form("/values", body));
  auto later = Replies(third);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].status, "HTTP/1.1 200 OK");
}

// A whole head counts in the budget until its request ends: heads that
// wait for their body take it up, and the first that would pass it is
// refused while those before it wait on; once they have closed, their room
// is free again. A kept connection that waits for its next request holds
// nothing.
TEST_F(Server, WaitingHeadsCountUntilTheirRequestEnds) {
  HTTPLimits limits;
  limits.heldBodiesMax = 8 << 20;
  Start(limits);
  // Each asks to be told when its head has been taken.
  const std::string head = "POST /values HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1\r\n"
                           "Expect: 100-continue\r\nX-Pad: " + std::string(900 << 10, 'p') + "\r\n\r\n";
  const std::string taken = "HTTP/1.1 100 Continue\r\n\r\n";
  std::vector<int> waiting;
  std::string refusal;
  while (refusal.empty() && waiting.size() < 12) {
    int fd = Connect();
    Send(fd, head);
    ASSERT_TRUE(Readable(fd));
    char buf[4096];
    ssize_t n = ::recv(fd, buf, taken.size(), 0);
    ASSERT_GT(n, 0);
    if (std::string(buf, static_cast<size_t>(n)) == taken) {
      waiting.push_back(fd);
      continue;
    }
    int end = 0;
    refusal = std::string(buf, static_cast<size_t>(n)) + ReadToEnd(fd, &end);
    ::close(fd);
  }
  EXPECT_GE(waiting.size(), 2u);
  EXPECT_LT(waiting.size(), 12u);
  EXPECT_NE(refusal.find("503 Service Unavailable: too many request heads in memory\n"), std::string::npos)
      << refusal.substr(0, 200);
  for (int fd : waiting) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a waiting head was answered";
    ::close(fd);
  }
  auto none = [](uint64_t held) { return held == 0; };
  EXPECT_TRUE(WaitHeld(none));
  int fd = Connect();
  Send(fd, head + "a");
  auto replies = Replies(fd);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, "HTTP/1.1 200 OK");
  // A kept connection, its large request answered, holds nothing while it
  // waits for the next.
  fd = Connect();
  Send(fd, "GET /small HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(900 << 10, 'p') + "\r\n\r\n");
  ASSERT_TRUE(Readable(fd));
  EXPECT_TRUE(WaitHeld(none));
  ::close(fd);
}

// A body that sends nothing for the body's idle time is answered 408; one
// whose bytes keep coming is taken whole however long it takes.
TEST_F(Server, SilentBodyIsAnswered408) {
  HTTPLimits limits;
  limits.bodyIdleTimeout = 1s;
  Start(limits);
  const std::string head = "POST /values HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\n";
  int silent = Connect();
  Send(silent, head + "a=");
  int steady = Connect();
  Send(steady, head);
  for (char c : std::string("a=123")) {
    std::this_thread::sleep_for(200ms);
    Send(steady, std::string(1, c));
  }
  auto got = Replies(steady);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "1\na=123\n");
  got = Replies(silent);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(got[0].body, "408 Request Timeout\n");
}

// Replies go out as they are written: every accepted connection has the
// delay for small writes turned off.
TEST_F(Server, AcceptedConnectionsSendWithoutDelay) {
  Start();
  int fd = Connect();
  Send(fd, kGet + "\r\n");
  ASSERT_TRUE(Readable(fd));
  sockaddr_storage mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  // The server's end is the socket of this process whose peer is the
  // client's end.
  int found = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int other = std::stoi(e.path().filename().string());
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (other == fd || ::getpeername(other, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (plen != len || std::memcmp(&peer, &mine, len) != 0) continue;
    int on = 0;
    socklen_t olen = sizeof on;
    ASSERT_EQ(::getsockopt(other, IPPROTO_TCP, TCP_NODELAY, &on, &olen), 0);
    EXPECT_EQ(on, 1);
    found++;
  }
  EXPECT_EQ(found, 1);
  ::close(fd);
}

// Each next piece of a download is made while the one before goes out,
// the two taking turns, and goes out from a producer or, while the client
// is slow to take it, from the loop: bodies of counts come whole and in
// order to clients that read at once, with a length and chunked, and to
// one that takes a little at a time. A client that goes while a piece is
// being made ends its download (its source is told it was cut), and the
// server serves on.
TEST_F(Server, DownloadsComeWholeAndInOrderHoweverTheyAreTaken) {
  Start();
  auto get = [](const std::string& query) {
    return "GET /counted?" + query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  };
  constexpr uint64_t kLarge = 24 << 20, kSlow = 3 << 20;
  std::vector<Reply> fast, chunked;
  std::string slow;
  std::vector<std::thread> clients;
  clients.emplace_back([&] {
    int fd = Connect();
    Send(fd, get("length&n=" + std::to_string(kLarge)));
    fast = Replies(fd);
  });
  clients.emplace_back([&] {
    int fd = Connect();
    Send(fd, get("n=" + std::to_string(kLarge)));
    chunked = Replies(fd);
  });
  clients.emplace_back([&] {
    int fd = Connect(4096);
    Send(fd, get("length&n=" + std::to_string(kSlow)));
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      slow.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  for (auto& t : clients) t.join();
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(fast[0].framing, "length");
  EXPECT_TRUE(fast[0].whole && fast[0].body == Counts(kLarge)) << fast[0].body.size();
  ASSERT_EQ(chunked.size(), 1u);
  EXPECT_EQ(chunked[0].framing, "chunked");
  EXPECT_TRUE(chunked[0].whole && chunked[0].body == Counts(kLarge)) << chunked[0].body.size();
  auto slowReplies = Parse(slow, {});
  ASSERT_EQ(slowReplies.size(), 1u);
  EXPECT_TRUE(slowReplies[0].whole && slowReplies[0].body == Counts(kSlow)) << slowReplies[0].body.size();
  EXPECT_TRUE(whole_.WaitFor(3));

  // Each piece takes 300 ms to make: the client has gone before the one
  // after the first is made.
  int fd = Connect(4096);
  Send(fd, get("length&pause=300&n=" + std::to_string(kLarge)));
  ASSERT_TRUE(Readable(fd));
  ::close(fd);
  EXPECT_TRUE(cut_.WaitFor(1));
  fd = Connect();
  Send(fd, "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto replies = Replies(fd);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "hello\n");
}

// A burst of downloads whose clients never read costs no thread: the
// handlers take the requests in turn on the threads the server made before
// it served (each first piece here takes a while to make, so requests pile
// up), and a normal request beside them is answered.
TEST_F(Server, BurstOfStalledDownloadsStartsNoThread) {
  Start();
  int fd = Connect();
  Send(fd, kGet + kClose);
  ASSERT_EQ(Replies(fd).size(), 1u);
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most.load(), Threads());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(20ms);
  const int before = Threads();
  std::vector<int> stalled;
  for (int i = 0; i < 200; i++) {
    stalled.push_back(Connect(4096));
    Send(stalled.back(), "GET /counted?length&pause=20&n=" + std::to_string(16 << 20) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  fd = Connect();
  Send(fd, kGet + kClose);
  auto normal = Replies(fd);
  for (int s : stalled) EXPECT_TRUE(Readable(s));
  done = true;
  sampler.join();
  ASSERT_EQ(normal.size(), 1u);
  EXPECT_EQ(normal[0].body, "hello\n");
  EXPECT_LE(most.load(), before) << "threads before the burst: " << before;
  for (int s : stalled) ::close(s);
}

// What the loop is done with is freed off it: while the end of a download
// (its source told, its files closed, its buffers unmapped) waits, the
// loop serves on.
TEST_F(Server, ADownloadsEndHoldsUpNoOne) {
  Start();
  int fd = Connect();
  Send(fd, "GET /slowend HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Readable(fd));
  ::close(fd);  // the client goes, the reply taken or not
  ASSERT_TRUE(ended_.WaitFor(1));
  fd = Connect();
  Send(fd, kGet + kClose);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "no reply while a download's end waits";
  gate_.Open();
  auto replies = Replies(fd);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "hello\n");
}

// The one worker answers requests while a long download's first piece
// waits for the disk: only a short body is made on the handler's thread,
// with its head, and it comes whole.
TEST_F(Server, ALongDownloadsFirstPieceHoldsUpNoHandler) {
  HTTPLimits limits;
  limits.workers = 1;
  Start(limits);
  int slow = Connect();
  Send(slow, "GET /slowdisk?n=1048576 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(entered_.WaitFor(1));
  int fd = Connect();
  Send(fd, kGet + kClose);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "no reply while a download's first piece waits";
  auto replies = Replies(fd);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "hello\n");
  fd = Connect();
  Send(fd, "GET /slowdisk?n=65536 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(entered_.WaitFor(2));
  p = {fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "a short body's head went out before its body";
  gate_.Open();
  replies = Replies(fd);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, Counts(65536));
  replies = Replies(slow);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, Counts(1048576));
}

// A download takes a descriptor for its files before any piece of its body
// is made, and other replies take none: with two in all, held by downloads
// whose bodies wait, a small reply and a HEAD of a download are answered at
// once, and a download waits for one and is then refused with 503 and when
// to try again, before any byte of its body; once they are back,
// downloads are answered.
TEST_F(Server, OnlyDownloadsWaitForADescriptorForFiles) {
  HTTPLimits limits;
  limits.filesMax = 2;
  limits.fileWait = 1s;
  Start(limits);
  std::vector<int> held;
  for (int i = 0; i < 2; i++) {
    held.push_back(Connect());
    Send(held.back(), "GET /stalling HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(entered_.WaitFor(2));
  for (const std::string& req : {kGet + kClose, std::string("HEAD /sized HTTP/1.1\r\nHost: x\r\n") + kClose}) {
    int fd = Connect();
    Send(fd, req);
    int end = -1;
    std::string got = ReadToEnd(fd, &end);
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  }
  int fd = Connect();
  Send(fd, "GET /counted?length&n=1000 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto refused = Replies(fd);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused[0].headers["retry-after"], "1");
  EXPECT_EQ(refused[0].headers["connection"], "close");
  EXPECT_EQ(refused[0].body, "503 Service Unavailable: too many downloads at once\n");
  gate_.Open();
  for (int h : held) {
    auto r = Replies(h);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "HTTP/1.1 200 OK");
    EXPECT_EQ(r[0].body, std::string(100, 's'));
  }
  fd = Connect();
  Send(fd, "GET /counted?length&n=1000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r = Replies(fd);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].whole && r[0].body == Counts(1000));
}

// The download that has gone longest without its client taking a byte
// gives its descriptor to a request that waits for one, once its client
// has taken nothing for `stallGiveWay`: it is cut short, its source told,
// and the request answered.
TEST_F(Server, AStalledDownloadGivesItsFilesToARequestThatWaits) {
  HTTPLimits limits;
  limits.filesMax = 1;
  limits.stallGiveWay = 300ms;
  Start(limits);
  int stalled = Connect(4096);
  Send(stalled, "GET /counted?length&n=" + std::to_string(16 << 20) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Readable(stalled));
  int fd = Connect();
  Send(fd, "GET /counted?length&n=1000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r = Replies(fd);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].whole && r[0].body == Counts(1000));
  EXPECT_TRUE(cut_.WaitFor(1));
  auto cut = Replies(stalled);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_FALSE(cut[0].whole);
}

// What waits on a backend that can stall holds no thread that other
// requests need: with one worker and one producer, two requests whose
// handlers defer the rest to a backend that never answers, and a download
// whose body waits on it, leave a small request and a long download
// answered at once; once the backend answers, so are they.
TEST_F(Server, RequestsThatWaitOnABackendHoldUpNoOneElse) {
  HTTPLimits limits;
  limits.workers = 1;
  limits.producers = 1;
  limits.backendWorkers = 4;
  Start(limits);
  std::vector<int> waiting;
  for (const char* path : {"/deferred", "/deferred", "/stalling"}) {
    waiting.push_back(Connect());
    Send(waiting.back(), std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(entered_.WaitFor(3));
  int fd = Connect();
  Send(fd, kGet + kClose);
  auto small = Replies(fd);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].body, "hello\n");
  fd = Connect();
  Send(fd, "GET /counted?length&n=3000000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto large = Replies(fd);
  ASSERT_EQ(large.size(), 1u);
  EXPECT_TRUE(large[0].whole && large[0].body == Counts(3000000)) << large[0].body.size();
  gate_.Open();
  std::vector<std::string> bodies;
  for (int w : waiting) {
    auto r = Replies(w);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "HTTP/1.1 200 OK");
    bodies.push_back(r[0].body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"late /deferred\n", "late /deferred\n", std::string(100, 's')}));
}

// Requests that wait on a backend hold at most half the descriptors for
// files: past that they are refused with 503 and a Retry-After at once, so
// a request that needs none of the backend still has its descriptor
// however many wait there.
TEST_F(Server, RequestsThatWaitOnABackendLeaveOthersTheirFiles) {
  HTTPLimits limits;
  limits.filesMax = 6;
  limits.backendWorkers = 3;
  limits.fileWait = 20s;
  Start(limits);
  std::vector<int> waiting;
  for (int i = 0; i < 6; i++) {
    waiting.push_back(Connect());
    Send(waiting.back(), "GET /deferred HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(entered_.WaitFor(3));
  // The three past the count are answered at once; the others wait.
  std::vector<int> refused;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (refused.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> ps;
    for (int w : waiting) ps.push_back({w, POLLIN, 0});
    if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
    for (const pollfd& p : ps) {
      if ((p.revents & POLLIN) == 0) continue;
      refused.push_back(p.fd);
      std::erase(waiting, p.fd);
    }
  }
  ASSERT_EQ(refused.size(), 3u);
  for (int w : refused) {
    auto r = Replies(w);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r[0].headers["retry-after"], "20");
    EXPECT_EQ(r[0].body, "Service Unavailable: too many requests wait on the store\n");
  }
  int fd = Connect();
  Send(fd, kGet + kClose);
  auto small = Replies(fd);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].status, "HTTP/1.1 200 OK");
  EXPECT_EQ(small[0].body, "hello\n");
  gate_.Open();
  for (int w : waiting) {
    auto r = Replies(w);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "HTTP/1.1 200 OK");
    EXPECT_EQ(r[0].body, "late /deferred\n");
  }
}

// A request keeps its place among those that wait on a backend until its
// download has ended, not only until its head has gone out: with room for
// two, two downloads whose later pieces wait on the backend leave a third
// refused at once; once they are whole, the place is free again.
TEST_F(Server, ADownloadFromABackendHoldsItsPlaceToItsEnd) {
  HTTPLimits limits;
  limits.filesMax = 4;
  limits.backendWorkers = 4;
  Start(limits);
  std::vector<int> waiting;
  for (int i = 0; i < 2; i++) {
    waiting.push_back(Connect());
    Send(waiting.back(), "GET /deferred-download HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  // Both heads, with their first pieces, have gone out, and each next
  // piece waits on the backend.
  for (int w : waiting) ASSERT_TRUE(Readable(w));
  ASSERT_TRUE(entered_.WaitFor(2));
  int fd = Connect();
  Send(fd, "GET /deferred-download HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r = Replies(fd);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r[0].body, "Service Unavailable: too many requests wait on the store\n");
  gate_.Open();
  for (int w : waiting) {
    auto got = Replies(w);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].whole && got[0].body == std::string(100, 'f'));
  }
  // The places come back once the downloads' ends are through.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    fd = Connect();
    Send(fd, "GET /deferred-download HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    r = Replies(fd);
    ASSERT_EQ(r.size(), 1u);
    if (r[0].status == "HTTP/1.1 200 OK" || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(r[0].status, "HTTP/1.1 200 OK");
  EXPECT_TRUE(r[0].whole && r[0].body == std::string(100, 'f'));
}

// What a request waits for on a backend ends with its context once its
// client has gone: while its deferred rest runs, while its download's next
// piece is made, and while it waits for a backend thread, whose rest then
// never runs.
TEST_F(Server, WhatAClientThatLeftWaitsForIsLetGo) {
  HTTPLimits limits;
  limits.backendWorkers = 1;
  Start(limits);
  int rest = Connect();
  Send(rest, "GET /until-gone?at=rest HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered_.WaitFor(1));
  // Behind it in the backend threads' queue.
  int queued = Connect();
  Send(queued, "GET /until-gone?at=rest HTTP/1.1\r\nHost: x\r\n\r\n");
  ::close(queued);
  ::close(rest);
  ASSERT_TRUE(gone_.WaitFor(1));
  int body = Connect();
  Send(body, "GET /until-gone?at=body HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Readable(body));
  ASSERT_TRUE(entered_.WaitFor(2));
  ::close(body);
  ASSERT_TRUE(gone_.WaitFor(2));
  // The queued one's rest never began: two rests in all.
  int fd = Connect();
  Send(fd, kGet + kClose);
  ASSERT_EQ(Replies(fd).size(), 1u);
  EXPECT_FALSE(started_.WaitFor(3, 0ms));
}

// A client that takes nothing of a download (its receive buffer is full,
// and it reads nothing) is cut once it has taken nothing for the write
// timeout, counted from the last byte it took: the bytes its side took in
// the first moments do not count as taken when the timeout is first
// looked at, which would keep it a second timeout.
TEST_F(Server, AClientThatTakesNothingIsCutOneWriteTimeoutAfterItsLastByte) {
  HTTPLimits limits;
  limits.writeTimeout = 3s;
  Start(limits);
  int fd = Connect(4096);
  auto sent = std::chrono::steady_clock::now();
  Send(fd, "GET /counted?length&n=" + std::to_string(16 << 20) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(cut_.WaitFor(1));
  auto took = std::chrono::steady_clock::now() - sent;
  ::close(fd);
  EXPECT_GE(took, limits.writeTimeout);
  EXPECT_LT(took, 2 * limits.writeTimeout) << "cut only a second write timeout later";
}

// A reply that only its close ends (a body of unknown length to an HTTP/1.0
// client) and that is cut short ends with a reset, so that its client can
// tell it from a whole one, which ends with the close: cut because its
// body failed, because its client took nothing for the write timeout, or
// because it gave way to a request that waited for a descriptor.
TEST_F(Server, ACutReplyOfUnknownLengthEndsWithAReset) {
  HTTPLimits limits;
  limits.filesMax = 1;
  limits.stallGiveWay = 300ms;
  limits.writeTimeout = 2s;
  Start(limits);
  auto get10 = [](const std::string& query) { return "GET /counted?" + query + " HTTP/1.0\r\n\r\n"; };
  int fd = Connect();
  Send(fd, get10("n=300000"));
  int end = -1;
  std::string got = ReadToEnd(fd, &end);
  ::close(fd);
  EXPECT_EQ(end, 0) << strerror(end);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), Counts(300000));

  fd = Connect();
  Send(fd, get10("n=3000000&fail=2500000"));
  got = ReadToEnd(fd, &end);
  ::close(fd);
  EXPECT_EQ(end, ECONNRESET) << strerror(end);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(cut_.WaitFor(1));

  // Its client takes nothing until it is cut: by the write timeout, or by
  // a request that waits for the one descriptor.
  int cuts = 1;
  for (bool waiter : {false, true}) {
    SCOPED_TRACE(waiter ? "given way" : "write timeout");
    int stalled = Connect(4096);
    Send(stalled, get10("n=" + std::to_string(16 << 20)));
    ASSERT_TRUE(Readable(stalled));
    int other = -1;
    if (waiter) {
      other = Connect();
      Send(other, "GET /counted?length&n=1000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      auto r = Replies(other);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_TRUE(r[0].whole && r[0].body == Counts(1000));
    }
    ASSERT_TRUE(cut_.WaitFor(++cuts));
    ReadToEnd(stalled, &end);
    ::close(stalled);
    EXPECT_EQ(end, ECONNRESET) << strerror(end);
  }
}

// A head that has no room in the budget is still taken to its end or its
// limit, counted and dropped as it comes: past the limits of its size or
// its lines it is refused 431, as any such head is; within them 503, as it
// may pass once the others have gone. The last eighth of the budget is
// kept for requests that hold little, so a small request is answered
// meanwhile.
TEST_F(Server, HeadsWithoutRoomAreRefusedAsTheirLimitsSay) {
  HTTPLimits limits;
  limits.heldBodiesMax = 2 << 20;
  Start(limits);
  // Holds 1 MiB, which leaves the next large head room for 512 KiB.
  int holder = Connect();
  Send(holder, "GET /small HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(900 << 10, 'p'));
  ASSERT_TRUE(WaitHeld([](uint64_t held) { return held >= (900 << 10); }));
  const std::string start = "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  std::string lines;
  for (int i = 0; i < 150; i++) lines += "X-Pad-" + std::to_string(i) + ": " + std::string(6000, 'l') + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string status, body;
  } cases[] = {
      {"past the size", start + "X-Pad: " + std::string(3 << 19, 'p'), "HTTP/1.1 431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large\n"},
      {"past the lines", start + lines, "HTTP/1.1 431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large: more than 100 header lines\n"},
      {"within", start + "X-Pad: " + std::string(900 << 10, 'p') + "\r\n\r\n", "HTTP/1.1 503 Service Unavailable",
       "503 Service Unavailable: too many request heads in memory\n"},
      {"small", start + "\r\n", "HTTP/1.1 200 OK", "hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect();
    Send(fd, c.head);
    auto r = Replies(fd);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, c.status);
    EXPECT_EQ(r[0].body, c.body);
  }
  ::close(holder);
  EXPECT_TRUE(WaitHeld([](uint64_t held) { return held == 0; }));
}

}  // namespace
}  // namespace http
