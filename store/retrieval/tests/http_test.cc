/*
 * Drives the retrieval HTTP server over real loopback sockets, calls the page renderer directly,
 * and checks the text that comes back. The fixture runs the server on its own thread with a fake
 * finder, learns the port through a callback, and cancels and joins in TearDown. Tests set the
 * fake's fields before Start, send raw bytes or run curl, and search the reply as a string.
 * Download outcomes are checked through a recorder in the process-wide collector list, which Start
 * empties first. One parameterised test runs the table of exchanges that probe limits and message
 * framing.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "metric/metrics.h"
#include "retrieval/finder.h"
#include "retrieval/httpapi.h"

namespace {

using namespace std::chrono_literals;

// Records every labelled histogram observation.
class Recorder : public metric::metricsCollector {
 public:
  void incrementCounter(const std::string&, double) override {}
  void incrementCounterWithLabels(const std::string&, const metric::Labels&, double) override {}
  void setGauge(const std::string&, double) override {}
  void setGaugeWithLabels(const std::string&, const metric::Labels&, double) override {}
  void updateHistogram(const std::string&, double) override {}
  void updateHistogramWithLabels(const std::string& name, const metric::Labels& labels,
                                 double) override {
    std::lock_guard<std::mutex> lock(mu);
    // The observed value is dropped and an entry reads like "retrieval_duration:200". at() throws
    // when "status" is missing, so a labelled histogram reported here must carry that label.
    seen.push_back(name + ":" + labels.at("status"));
    cv.notify_all();
  }
  // Forgets what earlier tests observed: every test of this binary shares
  // the one process-wide collector list.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    seen.clear();
  }
  // Returns a copy of what was seen once n entries exist, or after 20 seconds whatever there is,
  // so a missing observation fails the caller's comparison instead of hanging. Waiting is needed
  // because the server reports from another thread, possibly after the client has its last byte.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 20s, [&] { return seen.size() >= n; });
    return seen;
  }
  // Guards seen, which server threads append to while the test thread reads or clears it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
};

// Registers the recorder on the first call and never again, so one download gives one entry
// however many tests run. The static shared pointer keeps the object alive behind the raw pointer
// returned here.
Recorder* TheRecorder() {
  static auto r = [] {
    auto p = std::make_shared<Recorder>();
    metric::Collectors().Add(p);
    return p;
  }();
  return r.get();
}

// Yields `total` bytes in chunks, pausing between them; ends early after
// `cut` bytes when `cut` is set.
class ChunkStream : public retrieval::Stream {
 public:
  ChunkStream(size_t total, size_t chunk, std::chrono::milliseconds pause, size_t cut)
      : total_(total), chunk_(chunk), pause_(pause), cut_(cut) {}
  base::IOResult Read(base::MutableBytes buf) override {
    // A cut of 0 means no cut. With total 300000 and cut 100000 the stream ends at 100000, with
    // the same end-of-stream as a whole one, so nothing in the stream itself marks it as short.
    size_t end = cut_ ? std::min(cut_, total_) : total_;
    if (pos_ >= end) return {0, base::EndOfStream()};
    // Sleeps at chunk boundaries but not before the first byte or after the last: 16 chunks give
    // 15 pauses. This relies on the next line, which stops each read at a boundary so that pos_
    // lands on it exactly.
    if (pause_.count() > 0 && pos_ > 0 && pos_ % chunk_ == 0) std::this_thread::sleep_for(pause_);
    // The smallest of the room in the buffer, the bytes left and the distance to the next
    // boundary: at position 65000 with chunks of 65536, at most 536 bytes. chunk_ is a divisor and
    // must not be 0.
    size_t n = std::min({buf.size(), end - pos_, chunk_ - pos_ % chunk_});
    // A byte depends on its absolute position, not on how reads are split. Neighbouring bytes
    // differ by 7 modulo 256, so a body can never contain "\r\n" or "HTTP", which the searches for
    // the end of the head and the count of status lines depend on.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>((pos_ + i) * 7);
    pos_ += n;
    return {n, std::nullopt};
  }
  base::Status Close() override { return base::Ok(); }

 private:
  size_t total_, chunk_;
  std::chrono::milliseconds pause_;
  size_t cut_, pos_ = 0;
};

// Answers for any UID from a few public fields. The server reads them from its own threads without
// a lock, so a test sets them before Start and leaves them alone afterwards.
class FakeFinder : public retrieval::Finder {
 public:
  size_t size = 1000, chunk = 1 << 16, cut = 0;
  std::string only;  // when set, the one UID that exists
  std::chrono::milliseconds pause{0};
  // The UID is ignored and each call makes a fresh stream at position 0. Whether a UID exists is
  // told by the size lookups alone.
  base::Result<std::unique_ptr<retrieval::Stream>> GetFile(const std::string&) override {
    return std::unique_ptr<retrieval::Stream>(new ChunkStream(size, chunk, pause, cut));
  }
  // A range yields no bytes, so the 24 body bytes that the HTTP10Range exchange expects come from
  // the server itself.
  base::Result<std::unique_ptr<retrieval::Stream>> GetRange(const std::string&, const std::string&) override {
    return std::unique_ptr<retrieval::Stream>(new ChunkStream(0, 1, 0ms, 0));
  }
  // A size of 0 stands for a UID that is not stored. With only set to "CUID1", a lookup of
  // "a=CUID1" gives 0, which is how the exchanges tell that a value was parsed whole.
  int64_t GetUIDSizeBytes(const std::string& uid) override {
    if (uid == "none" || (!only.empty() && uid != only)) return 0;
    return static_cast<int64_t>(size);
  }
  // "unread": a lookup that found nothing and could not read all it should.
  base::Result<int64_t> GetUIDSize(const std::string& uid) override {
    // GetUIDSizeBytes would report the plain size for this same UID, so a server that asked that
    // method instead would answer as if the capture were there.
    if (uid == "unread") return base::Error("the index x cannot be read");
    return GetUIDSizeBytes(uid);
  }
  base::Result<retrieval::RefreshResult> MaybeRefresh() override { return retrieval::RefreshResult{}; }
  base::Result<retrieval::RefreshResult> Refresh() override { return retrieval::RefreshResult{}; }
  void StartBackground(const base::Context&) override {}
};

// Each test calls Start exactly once: TearDown uses the cancel function stored there, and
// assigning a second thread over a joinable one would terminate the process.
class HTTP : public ::testing::Test {
 protected:
  void Start(std::chrono::seconds writeTimeout = 60s) {
    TheRecorder()->Reset();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    retrieval::ServerSettings s;
    s.writeTimeout = writeTimeout;
    s.finder = finder_;
    // Carries the bound port from the server thread to the test. A promise takes a single value,
    // so the callback may run just once.
    std::promise<int> bound;
    auto fut = bound.get_future();
    s.listening = [&bound](int p) { bound.set_value(p); };
    base::Configuration cfg;
    // Port 0 lets the kernel pick a free port, so test processes running side by side do not
    // collide.
    cfg.HTTPBind = "127.0.0.1:0";
    // The configuration, settings and context are copied into the thread because Start returns
    // while the server still runs. result_ is written here and read after the join, so it needs no
    // lock.
    server_ = std::thread([cfg, s, ctx = ctx, this] { result_ = retrieval::StartHTTPWith(ctx, cfg, s); });
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    port_ = fut.get();
  }
  void TearDown() override {
    // Cancelling has to come before the join, which would otherwise wait for a server nobody told
    // to stop. Being stopped this way must count as success in result_.
    cancel_();
    if (server_.joinable()) server_.join();
    EXPECT_TRUE(result_.ok());
  }
  // The caller owns the descriptor and closes it. A failed connect is recorded as a test failure,
  // but the descriptor is still returned.
  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Reads until the peer closes or `timeout` passes; `closed` tells which.
  static std::string ReadAll(int fd, std::chrono::milliseconds timeout, bool* closed) {
    std::string out;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    *closed = false;
    // Polls in slices of 100 ms so that the deadline is looked at again even when nothing arrives.
    // A connection the server keeps open costs the full timeout, hence the short timeouts or
    // "Connection: close" in many requests.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Both an orderly end (0) and an error such as a reset (-1) count as closed. A reset can
      // happen when the server closes with request bytes still unread.
      if (n <= 0) {
        *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  static void Send(int fd, const std::string& s) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test binary. A partial send fails the test too.
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  static size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    // Resumes one character after each hit, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  }

  std::shared_ptr<FakeFinder> finder_ = std::make_shared<FakeFinder>();
  base::CancelFunc cancel_;
  std::thread server_;
  base::Status result_;
  int port_ = 0;
};

// A stream that ends before its Content-Length: the connection is closed
// (a pipelined second request gets no reply that could be mistaken for the
// rest of the body) and the download is observed as a failure.
TEST_F(HTTP, ShortStreamClosesTheConnectionAndCountsAsFailure) {
  finder_->size = 300000;
  finder_->cut = 100000;
  Start();
  int fd = Connect();
  // Both requests leave in one write, so the second is already waiting at the server when the
  // first body runs short.
  Send(fd, "GET /skerry/v2/CUID1.pcap HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /skerry/v2/CUID1.pcap HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string got = ReadAll(fd, 10s, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Count(got, "HTTP/1.1 200"), 1u);
  EXPECT_NE(got.find("Content-Length: 300000"), std::string::npos);
  // Subtracts the head and the four bytes of its closing blank line, leaving what arrived of the
  // body: 100000 of the 300000 declared.
  size_t body = got.size() - (got.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, 100000u);
  auto seen = TheRecorder()->Wait(1);
  // The metric says 400 though the client saw 200, because the head had already gone out when the
  // stream ended early.
  EXPECT_EQ(seen, std::vector<std::string>{"retrieval_duration:400"});
}

TEST_F(HTTP, CompleteDownloadKeepsTheConnectionAndCountsAsSuccess) {
  finder_->size = 5000;
  Start();
  int fd = Connect();
  Send(fd, "GET /skerry/v2/CUID1.pcap?limit=100 HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string got = ReadAll(fd, 1000ms, &closed);
  EXPECT_FALSE(closed);
  EXPECT_NE(got.find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_EQ(got.size() - (got.find("\r\n\r\n") + 4), 100u);
  // Sent on the same descriptor, which proves the connection is reusable. Finding the 404 at
  // offset 0 below also shows that no stray bytes followed the first body.
  Send(fd, "GET /skerry/v2/none.pcap HTTP/1.1\r\nHost: x\r\n\r\n");
  got = ReadAll(fd, 1000ms, &closed);
  ::close(fd);
  EXPECT_EQ(got.find("HTTP/1.1 404"), 0u) << got;
  auto seen = TheRecorder()->Wait(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"retrieval_duration:200", "retrieval_duration:404"}));
}

// Request values never shape a header: only [A-Za-z0-9._-] of the UID and
// range bounds reach the file name, which is quoted.
TEST_F(HTTP, DownloadNamesKeepOnlySafeCharacters) {
  Start();
  int fd = Connect();
  // The UID decodes to a quote, semicolon and space after "a", then "b", CR, LF and "X-Injected:
  // 1". Each disallowed character becomes one underscore, giving a___b__X-Injected__1; the time
  // that follows varies, so the pattern matches just its digits.
  Send(fd, "GET /skerry/v2/a%22%3B%20b%0D%0AX-Injected:%201.pcap HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string got = ReadAll(fd, 1500ms, &closed);
  ::close(fd);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got, m, std::regex("Content-Disposition: ([^\r\n]*)\r\n")))
      << got.substr(0, 300);
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(
      R"(attachment; filename="uid_a___b__X-Injected__1-\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d\.pcap")")))
      << m[1];
  EXPECT_EQ(got.find("\r\nX-Injected"), std::string::npos);

  fd = Connect();
  Send(fd, "GET /skerry/range/?start=a%22b&end=c%0Dd HTTP/1.1\r\nHost: x\r\n\r\n");
  got = ReadAll(fd, 1500ms, &closed);
  ::close(fd);
  EXPECT_NE(got.find("Content-Disposition: attachment; filename=\"unknown_range_a_b-c_d.pcap\"\r\n"),
            std::string::npos) << got.substr(0, 400);
  // The slash, the backslash and the byte 0xff each turn into an underscore while the dots stay,
  // so the result has no path separator.
  EXPECT_EQ(retrieval::SafeFilePart("C1.x_y-z/..\\\xff"), "C1.x_y-z_..__");
}

// The write timeout bounds each write, not the download: a capture that
// takes several timeouts to produce still arrives whole, while a client
// that stops reading is dropped.
TEST_F(HTTP, WriteTimeoutAppliesToEachWriteNotTheWholeDownload) {
  finder_->size = 4 << 20;
  finder_->chunk = 256 << 10;
  finder_->pause = 150ms;  // 16 chunks: about 2.4 s in all
  // One pause of 150 ms fits well within the one-second timeout, while the 15 pauses together take
  // 2.25 s. A limit on the whole download would cut it off, and the check for more than 2 s
  // confirms that the download really outlasted the timeout.
  Start(1s);
  int fd = Connect();
  Send(fd, "GET /skerry/v2/CUID1.pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  auto t0 = std::chrono::steady_clock::now();
  std::string got = ReadAll(fd, 20s, &closed);
  ::close(fd);
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(got.size() - (got.find("\r\n\r\n") + 4), static_cast<size_t>(4 << 20));
  EXPECT_EQ(TheRecorder()->Wait(1), std::vector<std::string>{"retrieval_duration:200"});
}

TEST_F(HTTP, StalledClientIsDropped) {
  // 256 MiB is meant to be far more than the socket buffers hold, so the server's write has to
  // block. The small receive buffer set below makes that happen sooner.
  finder_->size = 256u << 20;
  finder_->chunk = 1 << 20;
  Start(1s);
  int fd = Connect();
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Send(fd, "GET /skerry/v2/CUID1.pcap HTTP/1.1\r\nHost: x\r\n\r\n");
  // We never read: the server gives up after one write has waited a second.
  auto t0 = std::chrono::steady_clock::now();
  auto seen = TheRecorder()->Wait(1);
  // 15 s lies below the 20 s that Wait allows, so a wait that merely ran out fails here as well.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(seen, std::vector<std::string>{"retrieval_duration:400"});
  ::close(fd);
}

constexpr size_t npos() { return std::string::npos; }

// How a request is sent: raw bytes for heads no real client would send,
// curl where what a real client does matters.
struct Exchange {
  // Becomes the test's name, so it has to be unique and made of letters, digits or underscores.
  const char* name;
  std::string raw;                // sent as it is, the socket kept open
  // When this is not empty, raw is ignored. The last element is the path, and the others are
  // passed to curl as options.
  std::vector<std::string> curl;  // or: curl with these arguments
  std::string status;             // the reply's first status line begins so
  // npos() means that the length is not checked.
  size_t body = npos();           // the reply's body length, when given
  // Observed on the raw socket alone. A curl exchange has to leave it false, since nothing there
  // sets the flag it is compared with.
  bool closes = false;            // the server ends the connection by itself
  // Counted before a "100 Continue" is stripped, so an interim reply also breaks it.
  bool once = false;              // exactly one reply, nothing parsed after
  // has is searched in the whole reply, absent just in its head.
  std::vector<std::string> has = {}, absent = {};  // what the reply holds, and does not
};

// GoogleTest finds this by argument-dependent lookup and prints the name rather than the contents
// of a struct that may hold a megabyte of request.
void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

std::string Big(size_t n, char c = 'x') { return std::string(n, c); }

// The entries sit close to the limits they probe. A body of 10485761 bytes, one over 10 MiB, is
// refused, and the chunk size A00001 is that number in hexadecimal. A header of 100 KiB passes,
// while a head of over 1 MiB gets 431. A body length of 1000 is the fake finder's default size, so
// it shows that the capture itself was served.
std::vector<Exchange> Exchanges() {
  // Both prefixes stop before the blank line that ends a head, so an entry can add headers and
  // must then close the head itself.
  const std::string get = "GET /skerry/v2/CUID1.pcap HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST /skerry/v1/ HTTP/1.1\r\nHost: x\r\n";
  return {
      {"DeclaredLengthFarOverTheLimit", post + "Content-Length: 1000000000000\r\n\r\n", {},
       "HTTP/1.1 413", npos(), true},
      {"TwentyMiBDeclaredNeverSent", post + "Content-Length: 20971520\r\n\r\n", {}, "HTTP/1.1 413",
       npos(), true},
      {"OverTheLimitWithExpectGetsNoContinue",
       post + "Expect: 100-continue\r\nContent-Length: 10485761\r\n\r\n", {}, "HTTP/1.1 413", npos(), true,
       true},
      {"TwoDifferentLengths", get + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", {},
       "HTTP/1.1 400", npos(), true, true},
      {"LengthListThatDisagrees", get + "Content-Length: 5, 6\r\n\r\nabcdef", {}, "HTTP/1.1 400", npos(),
       true, true},
      {"LengthNotANumber", get + "Content-Length: 0x10\r\n\r\n", {}, "HTTP/1.1 400", npos(), true, true},
      {"SameLengthTwiceIsOneLength",
       get + "Connection: close\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", {},
       "HTTP/1.1 200", 1000, true, true},
      {"UnsupportedTransferEncoding", post + "Transfer-Encoding: gzip\r\n\r\nabc", {}, "HTTP/1.1 501",
       npos(), true, true},
      {"ChunkedUnderAnotherCoding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {}, "HTTP/1.1 501", npos(), true, true},
      {"TransferEncodingBesideALength",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", {},
       "HTTP/1.1 400", npos(), true, true},
      {"ChunkedFormBodyNamesTheUID",
       post + "Connection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Transfer-Encoding: chunked\r\n\r\n4\r\nuid=\r\n5\r\nCUID1\r\n0\r\n\r\n",
       {}, "HTTP/1.1 200", 1000, true, true},
      {"ChunkedBodyOverTheLimit",
       post + "Transfer-Encoding: chunked\r\n\r\nA00001\r\n" + Big(1 << 16), {}, "HTTP/1.1 413", npos(),
       true, true},
      {"MalformedRequestIsNotParsedOn", "GARBAGE\r\n\r\n" + get + "\r\n", {}, "HTTP/1.1 400", npos(), true,
       true},
      {"MalformedHeaderIsNotParsedOn", get + "No colon here\r\n\r\n" + get + "\r\n", {}, "HTTP/1.1 400",
       npos(), true, true},
      {"FoldedHeader", get + "X-A: 1\r\n  folded\r\n\r\n", {}, "HTTP/1.1 400", npos(), true, true},
      {"UnknownMethod", "BREW /skerry/v2/CUID1.pcap HTTP/1.1\r\nHost: x\r\n\r\n", {}, "HTTP/1.1 501",
       npos(), true, true},
      {"OtherHTTPVersion", "GET /skerry/v2/CUID1.pcap HTTP/2.0\r\nHost: x\r\n\r\n", {}, "HTTP/1.1 505",
       npos(), true, true},
      {"HeaderLineOf100KiB", get + "Connection: close\r\nX-Pad: " + Big(100 << 10) + "\r\n\r\n", {},
       "HTTP/1.1 200", 1000, true, true},
      {"TargetOf100KiB",
       "GET /skerry/v2/" + Big(100 << 10) + ".pcap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {},
       "HTTP/1.1 404", 10, true, true},
      {"HeadOverOneMiB", get + "X-Pad: " + Big((1 << 20) + 10) + "\r\n\r\n", {}, "HTTP/1.1 431", npos(),
       true, true},
      {"QueryValueHoldingAnEqualsSign",
       "GET /skerry/v1/?uid=a=CUID1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {}, "HTTP/1.1 404",
       10, true, true},
      {"QueryValueWithItsEqualsSignEncoded",
       "GET /skerry/v1/?uid=CUID1%3D HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {},
       "HTTP/1.1 404", 10, true, true},
      {"CurlFormBodyOver8KiB", {}, {"--data", "pad=" + Big(20000) + "&uid=CUID1", "/skerry/v1/"}, "HTTP/1.1 200",
       1000},
      {"CurlFormValueHoldingAnEqualsSign", {}, {"--data", "uid=a=CUID1", "/skerry/v1/"}, "HTTP/1.1 404", 10},
      {"CurlHeaderOf100KiB", {}, {"-H", "X-Pad: " + Big(100 << 10), "/skerry/v2/CUID1.pcap"}, "HTTP/1.1 200",
       1000},
      {"CurlBodyOf20MiB", {}, {"--data-binary", "@BIGFILE", "/skerry/v1/"}, "HTTP/1.1 413"},
      {"CurlHead", {}, {"-I", "/skerry/v2/CUID1.pcap"}, "HTTP/1.1 200"},
      // A head says what the GET would send: the text view's length is not
      // known beforehand.
      {"HeadOfTheTextView", "HEAD /skerry/v3/CUID1.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {},
       "HTTP/1.1 200", 0, true, true, {"\r\nTransfer-Encoding: chunked\r\n", "\r\nX-Content-Type-Options: nosniff\r\n"},
       {"Content-Length"}},
      // An absolute target is answered as its path and query.
      {"AbsoluteTargetIsItsPath",
       "GET http://127.0.0.1:1/ui/?uid=CUID1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {}, "HTTP/1.1 200",
       npos(), true, true, {"Results for CUID1"}},
      {"AbsoluteTargetOfAnotherPath", "GET http://h/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {},
       "HTTP/1.1 303", 0, true, true, {"\r\nLocation: /ui/\r\n"}},
      // HTTP/1.0 gets no chunks: the body ends with the connection.
      {"HTTP10Range", "GET /skerry/range/?start=a&end=b HTTP/1.0\r\n\r\n", {}, "HTTP/1.1 200", 24, true, true,
       {"\r\nConnection: close\r\n"}, {"Transfer-Encoding", "Content-Length", "Keep-Alive"}},
      {"HTTP10TransferEncodingWithoutLength",
       "POST /skerry/v1/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nuid=\r\n0\r\n\r\n", {}, "HTTP/1.1 400",
       npos(), true, true, {"400 Bad Request: Transfer-Encoding in an HTTP/1.0 request\n"}},
      // What a request parses into is bounded, not only its bytes.
      {"HeaderLinesPastTheLimit", get + "Connection: close\r\n" + [] {
         std::string l;
         // 200000 lines of 4 bytes are 800000 bytes, below 1 MiB, so the count of lines and not
         // the size of the head is what gets refused.
         for (int i = 0; i < 200000; i++) l += "a:\r\n";
         return l;
       }() + "\r\n", {}, "HTTP/1.1 431", npos(), true, true,
       {"431 Request Header Fields Too Large: more than 100 header lines\n"}},
      {"QueryValuesPastTheLimit", "GET /skerry/v1/?uid=CUID1" + [] {
         std::string q;
         // Together with uid this makes 1001 values, one past the limit.
         for (int i = 0; i < 1000; i++) q += "&a";
         return q;
       }() + " HTTP/1.1\r\nHost: x\r\n\r\n", {}, "HTTP/1.1 400", npos(), true, true,
       {"400 Bad Request: more than 1000 values\n"}},
      {"FormOfManyValuesIsRefusedEarly",
       post + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10485760\r\n\r\nuid=CUID1&" +
           [] {
             std::string b;
             // The declared length is exactly the allowed 10485760, so it is no reason for a 413.
             // Just 4010 bytes are ever sent, so the refusal has to come from the values counted
             // so far, without waiting for the rest.
             for (int i = 0; i < 2000; i++) b += "a&";
             return b;
           }(),
       {}, "HTTP/1.1 400", npos(), true, true, {"400 Bad Request: more than 1000 values\n"}},
  };
}

class Requests : public HTTP, public ::testing::WithParamInterface<Exchange> {};

// Runs curl against `port`; the reply's heads (-D) and body, as raw text.
std::string Curl(int port, std::vector<std::string> args, const std::string& dir) {
  // args must not be empty, as its last element is the path. It is taken by value, so popping
  // leaves the table's entry intact.
  std::string url = "http://127.0.0.1:" + std::to_string(port) + args.back();
  args.pop_back();
  std::string cmd = "curl -sS --max-time 20 -D " + dir + "/head -o " + dir + "/body";
  for (auto& a : args) {
    // The table is built before the temporary directory exists, so it holds this marker, which is
    // swapped for the real path here.
    if (a == "@BIGFILE") a = "@" + dir + "/big";
    // Single quotes keep the shell from acting on characters such as "&" in a form body. An
    // argument must therefore contain no single quote.
    cmd += " '" + a + "'";
  }
  cmd += " '" + url + "' 2>" + dir + "/err";
  // The exit code is not used: curl may report an error when an upload is refused midway, and the
  // reply is judged from the files. A file that was never written reads as empty and fails the
  // status check.
  int rc = std::system(cmd.c_str());
  (void)rc;
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // Joining head and body gives the same shape as text read from a raw socket, so one set of
  // checks serves both ways of sending.
  return slurp(dir + "/head") + slurp(dir + "/body");
}

// Every request is refused or taken as the limits and the framing rules
// say, at once rather than after a timeout, and a request the server
// cannot frame soundly ends its connection.
TEST_P(Requests, AreRefusedAtOnceOrTakenWhole) {
  const Exchange& e = GetParam();
  finder_->only = "CUID1";
  Start();
  std::string got;
  bool closed = false;
  if (!e.curl.empty()) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/httpreqXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    {
      // The inner scope closes the file before curl runs, so the full 20 MiB are on disk by then.
      std::ofstream big(std::string(dir) + "/big", std::ios::binary);
      big << Big(20 << 20, 'b');
    }
    got = Curl(port_, e.curl, dir);
    std::filesystem::remove_all(dir);
  } else {
    int fd = Connect();
    // A large head may be refused before all of it is sent.
    (void)::send(fd, e.raw.data(), e.raw.size(), MSG_NOSIGNAL);
    got = ReadAll(fd, 10s, &closed);
    ::close(fd);
  }
  // curl shows a "100 Continue" it was given before the final reply.
  std::string reply = got;
  // Drops the interim reply up to its blank line, so the checks on status, headers and length look
  // at the final one.
  if (reply.rfind("HTTP/1.1 100", 0) == 0) reply = reply.substr(reply.find("\r\n\r\n") + 4);
  EXPECT_EQ(reply.rfind(e.status, 0), 0u) << reply.substr(0, 200);
  if (e.closes) {
    EXPECT_TRUE(closed) << "the connection stayed open";
  }
  if (e.once) {
    // Looks at got and not at reply, so that an unwanted "100 Continue" is counted as a second
    // status line.
    EXPECT_EQ(Count(got, "HTTP/1.1 "), 1u) << got.substr(0, 400);
  }
  for (const auto& h : e.has) EXPECT_NE(reply.find(h), std::string::npos) << h << "\n" << reply.substr(0, 400);
  size_t headEnd = reply.find("\r\n\r\n");
  for (const auto& h : e.absent) {
    EXPECT_EQ(reply.substr(0, headEnd).find(h), std::string::npos) << h << "\n" << reply.substr(0, 400);
  }
  if (e.body != npos()) {
    size_t at = reply.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    // Counts bytes as received. On a raw socket, chunk framing would be included in the length.
    EXPECT_EQ(reply.size() - at - 4, e.body) << reply.substr(0, 300);
  }
}

INSTANTIATE_TEST_SUITE_P(HTTP, Requests, ::testing::ValuesIn(Exchanges()),
                         [](const auto& info) { return std::string(info.param.name); });

// HEAD on a download answers its head, takes no stream from the finder and
// counts as the success it is.
TEST_F(HTTP, HeadOfADownloadIsASuccess) {
  finder_->size = 5000;
  Start();
  int fd = Connect();
  Send(fd, "HEAD /skerry/v2/CUID1.pcap?limit=100 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string got = ReadAll(fd, 5s, &closed);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Length: 100\r\n"), std::string::npos) << got;
  // Nothing may follow the blank line, although the head announces the 100 bytes that the limit
  // leaves of 5000.
  EXPECT_EQ(got.size(), got.find("\r\n\r\n") + 4);
  EXPECT_EQ(TheRecorder()->Wait(1), std::vector<std::string>{"retrieval_duration:200"});
}

// A lookup that could not read everything it should and found nothing does
// not answer as if the UID were not stored: the downloads and the text view
// say what failed, and so does the page.
TEST_F(HTTP, ALookupThatCouldNotReadAllItShouldIsNoNotFound) {
  Start();
  for (const char* path : {"/skerry/v2/unread.pcap", "/skerry/v1/?uid=unread", "/skerry/v3/unread.txt",
                           "/ui/?uid=unread"}) {
    SCOPED_TRACE(path);
    int fd = Connect();
    Send(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string got = ReadAll(fd, 5s, &closed);
    ::close(fd);
    // The page shows the failure inside an ordinary 200 reply, while the other three paths answer
    // 400 with the message as the start of their body.
    if (std::string_view(path).starts_with("/ui/")) {
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
      EXPECT_NE(got.find("Error searching: the index x cannot be read"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
      EXPECT_NE(got.find("\r\n\r\nError searching for uid=unread: Failed to search: "
                         "the index x cannot be read\n"),
                std::string::npos) << got;
    }
  }
  // Four requests were made but two observations are expected: the text view and the page add none
  // to this histogram.
  EXPECT_EQ(TheRecorder()->Wait(2),
            (std::vector<std::string>{"retrieval_duration:400", "retrieval_duration:400"}));
}

// Every value is escaped for its place; the UID inside the links is
// percent-encoded first.
TEST(Page, EscapesTheUIDForTextAttributesAndLinks) {
  retrieval::PageModel m;
  m.UID = "\"><script>alert(1)</script>&'";
  // One byte over 10 MiB, so that the link to the first 10 MB is rendered too, though the size
  // still rounds to 10.00 MB.
  m.Size = 10485761;
  std::string page = retrieval::RenderPage(m);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<title>PCAP - &quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;&apos;</title>"),
            std::string::npos);
  EXPECT_NE(page.find("value=\"&quot;&gt;&lt;script&gt;"), std::string::npos);
  // The parentheses and the apostrophe are encoded as well. What remains holds no character that
  // HTML escaping would change, so it appears in the links exactly as written here.
  const std::string path = "%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E%26%27";
  EXPECT_NE(page.find("href=\"/skerry/v2/" + path + ".pcap\""), std::string::npos);
  EXPECT_NE(page.find("href=\"/skerry/v2/" + path + ".pcap?limit=10485760\""), std::string::npos);
  EXPECT_NE(page.find("href=\"/skerry/v3/" + path + ".txt\""), std::string::npos);
  EXPECT_NE(page.find("10.00 MB (10485761 bytes)"), std::string::npos);
}

TEST(Page, LargeCutoffAndNoResults) {
  struct Case {
    int64_t size;
    // The shortened download is offered strictly above 10485760 bytes, and a size of 0 without an
    // error reads as no results.
    bool found, large;
  } cases[] = {{10485760, true, false}, {10485761, true, true}, {0, false, false}};
  for (const auto& c : cases) {
    retrieval::PageModel m{"CUID1", c.size, std::nullopt};
    std::string page = retrieval::RenderPage(m);
    EXPECT_EQ(page.find("Results for CUID1") != std::string::npos, c.found) << c.size;
    EXPECT_EQ(page.find("Download first 10MB") != std::string::npos, c.large) << c.size;
    EXPECT_EQ(page.find("No results for CUID1") != std::string::npos, !c.found) << c.size;
  }
  // With an error set the message is shown, escaped, even though the model also has a size.
  retrieval::PageModel e{"X", 5, base::Error("boom <b>")};
  EXPECT_NE(retrieval::RenderPage(e).find("Error searching: boom &lt;b&gt;"), std::string::npos);
  // A default model has no UID, as when the page is opened without a search, and must not claim
  // any results.
  EXPECT_EQ(retrieval::RenderPage({}).find("Results for"), std::string::npos);
}

}  // namespace
