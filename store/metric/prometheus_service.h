// The Prometheus-backed collector. Its maps are written only while it is
// built and only read afterwards; the registry's metrics take concurrent
// updates, so the operations need no lock.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "metric/metrics.h"

namespace metric {

template <typename T>
struct LabelledFamily {
  prometheus::Family<T>* family = nullptr;
  std::vector<std::string> labels;  // the names every series must carry
  std::vector<double> buckets;      // histograms only
};

// Why `labels` does not fit a family declared with `names`, if it does not.
std::optional<base::Error> CheckLabels(const std::vector<std::string>& names,
                                       const Labels& labels);

class prometheusMetricsService : public metricsCollector {
 public:
  void incrementCounter(const std::string& name, double value) override;
  void incrementCounterWithLabels(const std::string& name, const Labels& labels,
                                  double value) override;
  void setGauge(const std::string& name, double value) override;
  void setGaugeWithLabels(const std::string& name, const Labels& labels, double value) override;
  void updateHistogram(const std::string& name, double value) override;
  void updateHistogramWithLabels(const std::string& name, const Labels& labels,
                                 double value) override;

 private:
  friend std::shared_ptr<prometheusMetricsService> createPrometheusService(
      const MetricsToCollect& groups, prometheus::Registry& registry);

  std::map<std::string, prometheus::Counter*> counterMetrics;
  std::map<std::string, LabelledFamily<prometheus::Counter>> counterMetricsWithLabels;
  std::map<std::string, prometheus::Gauge*> gaugeMetrics;
  std::map<std::string, LabelledFamily<prometheus::Gauge>> gaugeMetricsWithLabels;
  std::map<std::string, prometheus::Histogram*> histogramMetrics;
  std::map<std::string, LabelledFamily<prometheus::Histogram>> histogramMetricsWithLabels;
};

}  // namespace metric
