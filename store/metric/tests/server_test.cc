/*
 * Tests StartMetricsCollection with metrics switched off, with a server that is scraped until its
 * context is cancelled, and with a bind address that is already taken. The fixture runs the call
 * on a thread of its own, because it blocks while the server runs, and learns the port through a
 * callback. Log lines are collected under a mutex, since the server thread can log while the test
 * body reads them. The collector list belongs to the whole process, so expected values are derived
 * from its size.
 */
#include "metric/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/log.h"
#include "metric/metrics.h"
#include "tests/config.h"

namespace metric {
namespace {

using namespace std::chrono_literals;

TEST(StartMetricsCollection, DisabledReturnsAtOnceWithEmptyList) {
  base::Configuration cfg = storetest::Defaults();
  cfg.PrometheusEnable = false;
  bool setup = false;
  // Another test in this process may already have added collectors, so the check is against this
  // size and not against zero.
  size_t before = Collectors().Size();
  base::Status s = StartMetricsCollection("v", base::Context::Background(), cfg,
                                          {[&] { setup = true; }, nullptr, nullptr});
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(setup);
  EXPECT_EQ(Collectors().Size(), before);
}

// Runs the metrics task on an ephemeral loopback port.
class MetricsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(l);
    });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    base::Configuration cfg = storetest::Defaults();
    cfg.PrometheusEnable = true;
    // Port 0 lets the kernel pick a free port, so the number is known only after the bind and has
    // to come back through the callback.
    cfg.PrometheusBind = "127.0.0.1:0";
    std::promise<int> port;
    // With a deferred launch nothing would run until result_ was waited for, and the port awaited
    // below would never arrive.
    result_ = std::async(std::launch::async, [this, cfg, &port] {
      return StartMetricsCollection("9.9.9-test", ctx_, cfg,
                                    {nullptr, [&port](int p) { port.set_value(p); }, nullptr});
    });
    auto f = port.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    port_ = f.get();
  }
  void TearDown() override {
    cancel_();
    // The scrape test takes the result with get(), which leaves the future invalid, and waiting on
    // an invalid future is undefined.
    if (result_.valid()) result_.wait_for(10s);
    // The sink points at this fixture, so it is dropped before the fixture goes away, and after
    // the wait so that lines of the shutdown are still kept.
    base::SetLogSink(nullptr);
  }
  // Returns a copy made under the lock, so a caller can loop over it while logging goes on.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::future<base::Status> result_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(MetricsServer, ScrapePassesPromtoolAndStopsOnCancel) {
  // Every collector made in this process shares the one registry's series,
  // so a value lands once per collector in the list.
  Collectors().IncrementCounters("bytes_read", 1234);
  // With three collectors in the list the counter must read 3702 (3 * 1234) and the bucket 3.
  std::string want_read = "skerrow_bytes_read " + std::to_string(1234 * Collectors().Size());
  std::string want_bucket = "skerrow_retrieval_duration_bucket{status=\"200\",le=\"0.5\"} " +
                            std::to_string(Collectors().Size());
  // 0.3 is below the bound 0.5, so each collector's observation counts in that bucket.
  Collectors().UpdateHistogramsWithLabels("retrieval_duration", {{"status", "200"}}, 0.3);
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(10, 0);
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res) << "no answer from /metrics";
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("skerrow_semantic_version{semantic_version=\"9.9.9-test\"} 1"),
            std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find(want_read), std::string::npos) << want_read;
  EXPECT_NE(res->body.find(want_bucket), std::string::npos) << want_bucket;

  // mkstemp overwrites the X's in place, so this has to be a writable array; afterwards it holds
  // the real file name.
  char path[] = "/tmp/metric-scrape-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, res->body.data(), res->body.size()), static_cast<ssize_t>(res->body.size()));
  close(fd);
  std::string cmd = std::string("sh ") + PROMTOOL_CHECK_SCRIPT + " " + path;
  int rc = std::system(cmd.c_str());
  unlink(path);
  EXPECT_EQ(rc, 0) << cmd;

  // Only the exact path is served; even a trailing slash makes it a different one.
  for (const char* other : {"/metrics/", "/other", "/"}) {
    auto r = cli.Get(other);
    ASSERT_TRUE(r) << other;
    EXPECT_EQ(r->status, 404) << other;
  }

  auto started = std::chrono::steady_clock::now();
  cancel_();
  ASSERT_EQ(result_.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Stopped because the run ends: no failure, nothing logged as one.
  base::Status s = result_.get();
  EXPECT_TRUE(s.ok()) << s.error().Message();
  auto lines = Lines();
  bool listening = false, pipeline = false;
  for (const auto& l : lines) {
    // The line shows the address as configured, with port 0, not the port the kernel chose.
    listening |= l.find(" INF metrics API Listening bind=127.0.0.1:0") != std::string::npos;
    pipeline |= l.find("Error received in metricsCollectors metric pipeline.") != std::string::npos ||
                l.find("terminated unexpectedly") != std::string::npos;
  }
  EXPECT_TRUE(listening);
  EXPECT_FALSE(pipeline);
}

// Occupies a loopback port with a listening socket, then asks for the same port. The call can run
// on the test's own thread, as a failed listen makes it return instead of serving.
TEST(StartMetricsCollection, AddressInUse) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  // The bind above used port 0, so the chosen port is read back here, in network byte order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  base::Configuration cfg = storetest::Defaults();
  cfg.PrometheusEnable = true;
  cfg.PrometheusBind = "127.0.0.1:" + std::to_string(port);
  base::Status s = StartMetricsCollection("v", base::Context::Background(), cfg);
  // Held open until the call has returned, and closed before the assertions, which may leave the
  // test early.
  close(fd);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "metrics error: metrics server error: cannot listen on " +
                                     cfg.PrometheusBind + ": Address already in use");
}

}  // namespace
}  // namespace metric
