/*
 * Checks the metric catalogue, the fan-out to several back ends, the Prometheus-backed service and
 * the byte-counting writer. Service tests work on a registry of their own and compare its rendered
 * text, so they see names, labels and values as a scrape would. Log lines are captured as well,
 * since a refused update shows only there. A recording collector and a fake file stand in for the
 * back end and the stream where call order or partial writes matter.
 */
#include "metric/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>

#include "base/log.h"
#include "metric/prometheus_service.h"

namespace metric {
namespace {

// Serialises the given registry the way RenderMetrics() does the default one, so expectations can
// be written as exposition text.
std::string Render(prometheus::Registry& r) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, r.Collect());
  return out.str();
}

// Records every call, to see the fan-out's order and arguments.
class RecordingCollector : public metricsCollector {
 public:
  // The log is shared by several collectors to capture the order between them; it belongs to the
  // test and must outlive them.
  explicit RecordingCollector(std::string id, std::vector<std::string>* log) : id_(id), log_(log) {}
  void incrementCounter(const std::string& n, double v) override { Add("ic", n, {}, v); }
  void incrementCounterWithLabels(const std::string& n, const Labels& l, double v) override {
    Add("icl", n, l, v);
  }
  void setGauge(const std::string& n, double v) override { Add("sg", n, {}, v); }
  void setGaugeWithLabels(const std::string& n, const Labels& l, double v) override {
    Add("sgl", n, l, v);
  }
  void updateHistogram(const std::string& n, double v) override { Add("uh", n, {}, v); }
  void updateHistogramWithLabels(const std::string& n, const Labels& l, double v) override {
    Add("uhl", n, l, v);
  }

 private:
  // Builds one line per call, such as "a:icl:bytes_written:file_type=pcap:7": collector,
  // operation, metric, labels in key order, value. The value is cut to an integer, so tests should
  // pass whole numbers.
  void Add(const char* op, const std::string& n, const Labels& l, double v) {
    std::string s = id_ + ":" + op + ":" + n;
    for (const auto& [k, val] : l) s += ":" + k + "=" + val;
    s += ":" + std::to_string(static_cast<int>(v));
    log_->push_back(s);
  }
  std::string id_;
  std::vector<std::string>* log_;
};

TEST(MetricsCollectors, FanOutInListOrder) {
  MetricsCollectors empty;
  empty.IncrementCounters("bytes_read", 1);  // nothing to call, nothing breaks

  // Declared before the list, so it is destroyed after the collectors that point to it.
  std::vector<std::string> log;
  MetricsCollectors list;
  list.Add(std::make_shared<RecordingCollector>("a", &log));
  list.Add(std::make_shared<RecordingCollector>("b", &log));
  list.IncrementCounters("bytes_read", 5);
  list.IncrementCountersWithLabels("bytes_written", {{"file_type", "pcap"}}, 7);
  list.SetGaugesWithLabels("disk_total_mb", {{"disk_mountpoint", "/d"}}, 9);
  list.UpdateHistograms("write_latency", 1);
  list.UpdateHistogramsWithLabels("retrieval_duration", {{"status", "200"}}, 2);
  // The two collectors alternate: each call reaches "a" and then "b" before the next call starts.
  // Comparing the whole vector also catches missing or repeated calls.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "a:ic:bytes_read:5", "b:ic:bytes_read:5",
                     "a:icl:bytes_written:file_type=pcap:7", "b:icl:bytes_written:file_type=pcap:7",
                     "a:sgl:disk_total_mb:disk_mountpoint=/d:9",
                     "b:sgl:disk_total_mb:disk_mountpoint=/d:9", "a:uh:write_latency:1",
                     "b:uh:write_latency:1", "a:uhl:retrieval_duration:status=200:2",
                     "b:uhl:retrieval_duration:status=200:2"}));
}

TEST(Catalogue, KindsLabelsAndBuckets) {
  MetricsToCollect m = getMetricsToCollect();
  // Adding or removing a catalogue entry means changing these counts. They are checked before the
  // lookups below, because operator[] on a map inserts an empty entry for a missing name and would
  // change the size.
  EXPECT_EQ(m.counters.size(), 8u);
  EXPECT_EQ(m.countersWithLabels.size(), 4u);
  EXPECT_TRUE(m.gauges.empty());
  EXPECT_EQ(m.gaugesWithLabels.size(), 6u);
  EXPECT_EQ(m.histograms.size(), 1u);
  EXPECT_EQ(m.histogramsWithLabels.size(), 2u);
  EXPECT_EQ(m.countersWithLabels["uploaded_size"], (std::vector<std::string>{"os_impl", "file_type"}));
  EXPECT_EQ(m.gaugesWithLabels["stored_files_size_mb"],
            (std::vector<std::string>{"file_type", "disk_mountpoint"}));
  EXPECT_EQ(m.histograms["write_latency"],
            (std::vector<double>{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1}));
  EXPECT_EQ(m.histogramsWithLabels["upload_duration"].buckets,
            (std::vector<double>{0.25, 0.5, 1, 2, 5, 10, 20}));
}

class PrometheusServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures the fixture, so TearDown must remove it before the fixture is destroyed.
    base::SetLogSink([this](std::string_view l) { lines_.emplace_back(l); });
    // Label mismatches are logged at debug level, which the Info level restored in TearDown is
    // meant to leave out.
    base::SetLogLevel(base::Level::Debug);
    // A registry per test makes counters start at zero and keeps series from leaking between tests
    // through the default registry.
    svc_ = NewPrometheusService("1.2.3", &registry_);
  }
  void TearDown() override {
    base::SetLogSink(nullptr);
    base::SetLogLevel(base::Level::Info);
  }
  prometheus::Registry registry_;
  std::shared_ptr<prometheusMetricsService> svc_;
  std::vector<std::string> lines_;
};

TEST_F(PrometheusServiceTest, FreshServiceExposesVersion) {
  std::string text = Render(registry_);
  EXPECT_NE(text.find("skerrow_semantic_version{semantic_version=\"1.2.3\"} 1"), std::string::npos)
      << text;
  // Nothing has counted yet; the zero is there because unlabelled series are added when the
  // service is built.
  EXPECT_NE(text.find("skerrow_bytes_read 0"), std::string::npos) << text;
  // Labelled series appear only from their first use on.
  EXPECT_EQ(text.find("skerrow_bytes_written{"), std::string::npos) << text;
}

TEST_F(PrometheusServiceTest, RecordsByKind) {
  svc_->incrementCounter("bytes_read", 10);
  svc_->incrementCounter("bytes_read", 5);
  svc_->incrementCounter("dropped_records_count", 2);
  // The labels are given with os_impl first but expected with file_type first, since the map sorts
  // them by name.
  svc_->incrementCounterWithLabels("uploaded_size", {{"os_impl", "s3"}, {"file_type", "original_pcap"}}, 3);
  svc_->setGaugeWithLabels("disk_usage_mb", {{"disk_mountpoint", "/data"}}, 42);
  // Buckets are cumulative. 0.003 is above 0.001 and below 0.005, so the first stays 0 while 0.005
  // and +Inf become 1. In the same way, the 3 observed below is missing from le="2" and counted in
  // le="5".
  svc_->updateHistogram("write_latency", 0.003);
  svc_->updateHistogramWithLabels("retrieval_duration", {{"status", "404"}}, 3);
  std::string text = Render(registry_);
  for (const char* want : {
           "skerrow_bytes_read 15",
           "skerrow_dropped_records_count 2",
           "skerrow_uploaded_size{file_type=\"original_pcap\",os_impl=\"s3\"} 3",
           "skerrow_disk_usage_mb{disk_mountpoint=\"/data\"} 42",
           "skerrow_write_latency_bucket{le=\"0.001\"} 0",
           "skerrow_write_latency_bucket{le=\"0.005\"} 1",
           "skerrow_write_latency_bucket{le=\"+Inf\"} 1",
           "skerrow_retrieval_duration_bucket{status=\"404\",le=\"2\"} 0",
           "skerrow_retrieval_duration_bucket{status=\"404\",le=\"5\"} 1",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Updates with fitting labels must not log anything.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PrometheusServiceTest, WrongLabelsRecordNothingAndLogOnce) {
  struct Case {
    const char* name;
    Labels labels;
    const char* line;
  } cases[] = {
      {"stored_files_size_mb", {{"disk_mountpoint", "/d"}}, "Cannot find gauge with labels metric"},
      {"bytes_written", {{"file_type", "pcap"}, {"extra", "x"}}, "Cannot find counter with labels metric"},
      {"upload_duration", {{"os_impl", "s3"}, {"filetype", "pcap"}}, "Cannot find histogram with labels metric"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    // Each name goes to all three operations, but is known to just one of them. The other two
    // return silently as for an unknown name, which is why exactly one line is expected.
    svc_->setGaugeWithLabels(c.name, c.labels, 1);
    svc_->incrementCounterWithLabels(c.name, c.labels, 1);
    svc_->updateHistogramWithLabels(c.name, c.labels, 1);
    // ASSERT rather than EXPECT, because the next checks index lines_[0].
    ASSERT_EQ(lines_.size(), 1u) << c.name;
    EXPECT_NE(lines_[0].find(std::string(" DBG ") + c.line + " error="), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find(std::string("metric=") + c.name), std::string::npos) << lines_[0];
  }
  std::string text = Render(registry_);
  // The opening brace limits the search to labelled series, so a bare mention of the metric name
  // would not match. None may exist, as the label check runs before the series is created.
  EXPECT_EQ(text.find("skerrow_stored_files_size_mb{"), std::string::npos);
  EXPECT_EQ(text.find("skerrow_bytes_written{"), std::string::npos);
  EXPECT_EQ(text.find("skerrow_upload_duration_bucket{"), std::string::npos);
}

TEST_F(PrometheusServiceTest, UnknownNamesAreIgnoredSilently) {
  svc_->incrementCounter("no_such", 1);
  svc_->incrementCounterWithLabels("no_such", {{"a", "b"}}, 1);
  svc_->setGauge("no_such", 1);
  // Each kind has its own map, so a known name used with the wrong kind is treated like an unknown
  // one.
  svc_->updateHistogram("bytes_read", 1);  // a counter, not a histogram
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(Render(registry_).find("no_such"), std::string::npos);
}

class FakeFile : public base::WriteCloser {
 public:
  // Caps each single call, not the total. A write longer than this takes the first part and
  // reports "disk full" together with the count taken.
  size_t limit = SIZE_MAX;
  size_t total = 0;
  bool closed = false;
  base::IOResult Write(base::Bytes data) override {
    size_t n = std::min(limit, data.size());
    total += n;
    if (n < data.size()) return {n, base::Errorf("disk full")};
    return {n, std::nullopt};
  }
  base::Status Close() override {
    closed = true;
    return base::Ok();
  }
};

TEST_F(PrometheusServiceTest, CountingWriteCloserCountsEachFileType) {
  MetricsCollectors list;
  list.Add(svc_);
  auto inner = std::make_unique<FakeFile>();
  // The writer takes ownership of the file; this pointer stays usable for as long as the writer
  // lives, also after Close().
  FakeFile* raw = inner.get();
  CountingWriteCloser w(std::move(inner), {"index", "index.optimized"}, &list);
  std::string hundred(100, 'x');
  auto r = w.Write(base::AsBytes(hundred));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.n, 100u);
  // The second write is cut short, to show that a failed write still counts the bytes it did
  // store.
  raw->limit = 40;
  r = w.Write(base::AsBytes(hundred));
  EXPECT_EQ(r.n, 40u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), "disk full");
  EXPECT_TRUE(w.Close().ok());
  EXPECT_TRUE(raw->closed);
  std::string text = Render(registry_);
  // 100 bytes from the full write plus 40 from the short one give 140. Both file types carry the
  // full sum, as the count is repeated for each type and not divided between them.
  EXPECT_NE(text.find("skerrow_bytes_written{file_type=\"index\"} 140"), std::string::npos) << text;
  EXPECT_NE(text.find("skerrow_bytes_written{file_type=\"index.optimized\"} 140"), std::string::npos)
      << text;
}

TEST(CountingWriteCloser, EmptyListRecordsNothing) {
  MetricsCollectors none;
  CountingWriteCloser w(std::make_unique<FakeFile>(), {"pcap"}, &none);
  // The inner stream's count must come back even when there is no collector to report it to.
  EXPECT_EQ(w.Write(base::AsBytes("abc")).n, 3u);
}

}  // namespace
}  // namespace metric
