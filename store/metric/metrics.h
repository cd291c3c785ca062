// What every component of the store reports, by metric name, and to whom:
// the catalogue, the collector interface, the process-wide collector list
// with its fan-out, the Prometheus-backed collector, and the byte-counting
// write wrapper used by every file writer.
//
// The list is empty unless the metrics endpoint is enabled; emitting into an
// empty list costs one check. The list is filled during start-up, before any
// emitting task starts, and only read afterwards, so it takes no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"

namespace prometheus {
class Registry;
}

namespace metric {

inline constexpr const char* kNamespace = "skerrow";

using Labels = std::map<std::string, std::string>;

// A metric back end.
class metricsCollector {
 public:
  virtual ~metricsCollector() = default;
  virtual void incrementCounter(const std::string& name, double value) = 0;
  virtual void incrementCounterWithLabels(const std::string& name, const Labels& labels,
                                          double value) = 0;
  virtual void setGauge(const std::string& name, double value) = 0;
  virtual void setGaugeWithLabels(const std::string& name, const Labels& labels,
                                  double value) = 0;
  virtual void updateHistogram(const std::string& name, double value) = 0;
  virtual void updateHistogramWithLabels(const std::string& name, const Labels& labels,
                                         double value) = 0;
};

struct histogramAttr {
  std::vector<std::string> labels;
  std::vector<double> buckets;
};

// The catalogue in six groups.
struct MetricsToCollect {
  std::vector<std::string> counters;
  std::map<std::string, std::vector<std::string>> countersWithLabels;
  std::vector<std::string> gauges;
  std::map<std::string, std::vector<std::string>> gaugesWithLabels;
  std::map<std::string, std::vector<double>> histograms;
  std::map<std::string, histogramAttr> histogramsWithLabels;
};

MetricsToCollect getMetricsToCollect();

// The registry that "/metrics" serves (one per process).
std::shared_ptr<prometheus::Registry> DefaultRegistry();

class prometheusMetricsService;

// Every metric of `groups` registered into `registry` under the namespace.
std::shared_ptr<prometheusMetricsService> createPrometheusService(
    const MetricsToCollect& groups, prometheus::Registry& registry);

// The collector over the catalogue with "semantic_version" already set to 1,
// labelled with `version`. Made once per process (into DefaultRegistry());
// tests may pass a registry of their own.
std::shared_ptr<prometheusMetricsService> NewPrometheusService(
    const std::string& version, prometheus::Registry* registry = nullptr);

// The process-wide list of back ends, in the order added.
class MetricsCollectors {
 public:
  void Add(std::shared_ptr<metricsCollector> c) { list_.push_back(std::move(c)); }
  size_t Size() const { return list_.size(); }

  void IncrementCounters(const std::string& name, double value) const {
    for (const auto& c : list_) c->incrementCounter(name, value);
  }
  void IncrementCountersWithLabels(const std::string& name, const Labels& labels,
                                   double value) const {
    for (const auto& c : list_) c->incrementCounterWithLabels(name, labels, value);
  }
  void SetGaugesWithLabels(const std::string& name, const Labels& labels, double value) const {
    for (const auto& c : list_) c->setGaugeWithLabels(name, labels, value);
  }
  void UpdateHistograms(const std::string& name, double value) const {
    for (const auto& c : list_) c->updateHistogram(name, value);
  }
  void UpdateHistogramsWithLabels(const std::string& name, const Labels& labels,
                                  double value) const {
    for (const auto& c : list_) c->updateHistogramWithLabels(name, labels, value);
  }

 private:
  std::vector<std::shared_ptr<metricsCollector>> list_;
};

// The list every component emits to.
MetricsCollectors& Collectors();

// Counts the bytes written through it into "bytes_written", once per file
// type, with the count the inner stream reported (also on a failed write).
// Adds byte counts to the labelled counter "bytes_written", once for each
// of its file types.
class BytesWritten {
 public:
  explicit BytesWritten(std::vector<std::string> fileTypes, const MetricsCollectors* collectors = nullptr);
  void Add(size_t n) const;

 private:
  std::vector<Labels> labels_;  // made once, one per file type
  const MetricsCollectors* collectors_;
};

class CountingWriteCloser : public base::WriteCloser {
 public:
  CountingWriteCloser(std::unique_ptr<base::WriteCloser> inner,
                      std::vector<std::string> fileTypes,
                      const MetricsCollectors* collectors = nullptr);

  base::IOResult Write(base::Bytes data) override;
  base::Status Close() override;

 private:
  std::unique_ptr<base::WriteCloser> inner_;
  BytesWritten counted_;
};

std::unique_ptr<CountingWriteCloser> NewCountingWriteCloser(
    std::unique_ptr<base::WriteCloser> inner, std::vector<std::string> fileTypes);

}  // namespace metric
