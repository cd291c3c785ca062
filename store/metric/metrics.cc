/*
 * Declares which metrics exist and turns each into a Prometheus family or series, then routes
 * updates to them by bare name. The catalogue is built first and registered under the namespace
 * prefix; the resulting pointers go into maps that the update methods only look up. An update with
 * an unknown name is dropped silently, one with unfitting labels is dropped with a debug line.
 * Byte counts take a longer path: a write wrapper reports to the collector list, which passes them
 * on to its back ends.
 */
#include "metric/metrics.h"

#include <prometheus/registry.h>

#include <algorithm>

#include "base/log.h"
#include "metric/prometheus_service.h"
#include "valuetext/valuetext.h"

namespace metric {

// Leaves the plain gauge group empty, so a service built from this catalogue ignores setGauge for
// any name. An emitter must use the same name, kind and label names as listed here, or its value
// is dropped.
MetricsToCollect getMetricsToCollect() {
  MetricsToCollect m;
  m.counters = {
      "bytes_read",
      "retrieval_counter",
      "invalid_uids_count",
      "dropped_records_count",
      "uploaded_pcaps_deleted_zip_indexes_count",
      "pcaps_deleted_not_uploaded_count",
      "pcaps_deleted_not_uploaded_size",
      "indexes_deleted_not_uploaded_size",
  };
  m.countersWithLabels = {
      {"bytes_written", {"file_type"}},
      {"successful_upload_count", {"os_impl"}},
      {"failed_upload_count", {"os_impl"}},
      {"uploaded_size", {"os_impl", "file_type"}},
  };
  m.gaugesWithLabels = {
      {"semantic_version", {"semantic_version"}},
      {"oldest_file_time", {"file_type", "disk_mountpoint"}},
      {"newest_file_time", {"file_type", "disk_mountpoint"}},
      {"stored_files_size_mb", {"file_type", "disk_mountpoint"}},
      {"disk_usage_mb", {"disk_mountpoint"}},
      {"disk_total_mb", {"disk_mountpoint"}},
  };
  // Bucket numbers are inclusive upper bounds in ascending order; Prometheus adds a last +Inf
  // bucket itself. A retrieval_duration of 30 is above 20 and so counts only there.
  m.histograms = {
      {"write_latency", {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1}},
  };
  m.histogramsWithLabels = {
      {"retrieval_duration", {{"status"}, {0.25, 0.5, 1, 2, 5, 10, 20}}},
      {"upload_duration", {{"os_impl", "file_type"}, {0.25, 0.5, 1, 2, 5, 10, 20}}},
  };
  return m;
}

std::shared_ptr<prometheus::Registry> DefaultRegistry() {
  // Initialised on the first call, which C++ makes thread-safe, and held until the process exits.
  static const std::shared_ptr<prometheus::Registry> registry =
      std::make_shared<prometheus::Registry>();
  return registry;
}

namespace {

// Only the registry sees the prefixed name, for example "skerrow_bytes_read"; the service's maps
// are keyed by the bare "bytes_read".
std::string FullName(const std::string& name) { return std::string(kNamespace) + "_" + name; }

// Labels in the form the mismatch messages show them.
std::string LabelsText(const Labels& labels) {
  // Labels is a sorted map, so the same set gives the same text whatever order the caller wrote it
  // in.
  std::string s = "prometheus.Labels{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) s += ", ";
    first = false;
    s += valuetext::Quote(k) + ":" + valuetext::Quote(v);
  }
  return s + "}";
}

}  // namespace

std::optional<base::Error> CheckLabels(const std::vector<std::string>& names,
                                       const Labels& labels) {
  // With equal counts, finding each declared name below also rules out extra labels, as long as
  // the declared names are distinct.
  if (names.size() != labels.size()) {
    return base::Errorf("inconsistent label cardinality: expected {} label values but got {} in {}",
                        names.size(), labels.size(), LabelsText(labels));
  }
  for (const auto& n : names) {
    if (labels.find(n) == labels.end()) {
      return base::Errorf("label name {} missing in label map", valuetext::Quote(n));
    }
  }
  return std::nullopt;
}

// The service keeps raw pointers to families and metrics that the registry owns, so the registry
// must outlive any use of the service.
std::shared_ptr<prometheusMetricsService> createPrometheusService(
    const MetricsToCollect& groups, prometheus::Registry& registry) {
  auto s = std::make_shared<prometheusMetricsService>();
  for (const auto& name : groups.counters) {
    auto& fam = prometheus::BuildCounter().Name(FullName(name)).Help("").Register(registry);
    // Adding the unlabelled series now makes it appear as 0 before its first update. Labelled
    // families get no series here, since their label values are not known yet.
    s->counterMetrics[name] = &fam.Add({});
  }
  for (const auto& [name, labels] : groups.countersWithLabels) {
    auto& fam = prometheus::BuildCounter().Name(FullName(name)).Help("").Register(registry);
    s->counterMetricsWithLabels[name] = {&fam, labels, {}};
  }
  for (const auto& name : groups.gauges) {
    auto& fam = prometheus::BuildGauge().Name(FullName(name)).Help("").Register(registry);
    s->gaugeMetrics[name] = &fam.Add({});
  }
  for (const auto& [name, labels] : groups.gaugesWithLabels) {
    auto& fam = prometheus::BuildGauge().Name(FullName(name)).Help("").Register(registry);
    s->gaugeMetricsWithLabels[name] = {&fam, labels, {}};
  }
  for (const auto& [name, buckets] : groups.histograms) {
    auto& fam = prometheus::BuildHistogram().Name(FullName(name)).Help("").Register(registry);
    s->histogramMetrics[name] = &fam.Add({}, prometheus::Histogram::BucketBoundaries(buckets));
  }
  for (const auto& [name, attr] : groups.histogramsWithLabels) {
    auto& fam = prometheus::BuildHistogram().Name(FullName(name)).Help("").Register(registry);
    // The buckets are stored with the family because each labelled histogram is created later, on
    // its first observation.
    s->histogramMetricsWithLabels[name] = {&fam, attr.labels, attr.buckets};
  }
  return s;
}

std::shared_ptr<prometheusMetricsService> NewPrometheusService(const std::string& version,
                                                               prometheus::Registry* registry) {
  // Dereferencing the temporary pointer is sound, as the static inside DefaultRegistry() keeps the
  // registry alive.
  prometheus::Registry& reg = registry ? *registry : *DefaultRegistry();
  auto s = createPrometheusService(getMetricsToCollect(), reg);
  // Goes through the normal label check, so the label name here must match the catalogue entry; a
  // mismatch would only leave a debug line and no version series.
  s->setGaugeWithLabels("semantic_version", {{"semantic_version", version}}, 1);
  return s;
}

void prometheusMetricsService::incrementCounter(const std::string& name, double value) {
  auto it = counterMetrics.find(name);
  // A counter may only grow, so a negative value is dropped; NaN fails the comparison too.
  if (it != counterMetrics.end() && value >= 0) it->second->Increment(value);
}

void prometheusMetricsService::incrementCounterWithLabels(const std::string& name,
                                                          const Labels& labels, double value) {
  auto it = counterMetricsWithLabels.find(name);
  if (it == counterMetricsWithLabels.end()) return;
  if (auto err = CheckLabels(it->second.labels, labels)) {
    base::Log().Debug().Err(*err).Str("metric", name).Msg("Cannot find counter with labels metric");
    return;
  }
  // Add returns the series with these labels, creating it on first use. The check comes before it
  // so that a refused value leaves no empty series behind.
  if (value >= 0) it->second.family->Add(labels).Increment(value);
}

void prometheusMetricsService::setGauge(const std::string& name, double value) {
  auto it = gaugeMetrics.find(name);
  if (it != gaugeMetrics.end()) it->second->Set(value);
}

void prometheusMetricsService::setGaugeWithLabels(const std::string& name, const Labels& labels,
                                                  double value) {
  auto it = gaugeMetricsWithLabels.find(name);
  if (it == gaugeMetricsWithLabels.end()) return;
  if (auto err = CheckLabels(it->second.labels, labels)) {
    base::Log().Debug().Err(*err).Str("metric", name).Msg("Cannot find gauge with labels metric");
    return;
  }
  it->second.family->Add(labels).Set(value);
}

void prometheusMetricsService::updateHistogram(const std::string& name, double value) {
  auto it = histogramMetrics.find(name);
  if (it != histogramMetrics.end()) it->second->Observe(value);
}

void prometheusMetricsService::updateHistogramWithLabels(const std::string& name,
                                                         const Labels& labels, double value) {
  auto it = histogramMetricsWithLabels.find(name);
  if (it == histogramMetricsWithLabels.end()) return;
  if (auto err = CheckLabels(it->second.labels, labels)) {
    base::Log().Debug().Err(*err).Str("metric", name).Msg(
        "Cannot find histogram with labels metric");
    return;
  }
  // The boundaries matter only when the series is created, but whether it exists is not known
  // here, so they are passed on each call.
  it->second.family->Add(labels, prometheus::Histogram::BucketBoundaries(it->second.buckets))
      .Observe(value);
}

MetricsCollectors& Collectors() {
  static MetricsCollectors list;
  return list;
}

BytesWritten::BytesWritten(std::vector<std::string> fileTypes, const MetricsCollectors* collectors)
    : collectors_(collectors ? collectors : &Collectors()) {
  // The label maps are built once here so that Add need not build them on each write.
  for (const auto& t : fileTypes) labels_.push_back({{"file_type", t}});
}

void BytesWritten::Add(size_t n) const {
  // Skips the loop and its label handling when no back end is registered.
  if (collectors_->Size() == 0) return;
  for (const auto& l : labels_) collectors_->IncrementCountersWithLabels("bytes_written", l, static_cast<double>(n));
}

CountingWriteCloser::CountingWriteCloser(std::unique_ptr<base::WriteCloser> inner,
                                         std::vector<std::string> fileTypes,
                                         const MetricsCollectors* collectors)
    : inner_(std::move(inner)), counted_(std::move(fileTypes), collectors) {}

base::IOResult CountingWriteCloser::Write(base::Bytes data) {
  // The inner write runs first because only its result tells how much was taken: a 100-byte write
  // that stops after 40 adds 40. The result, error included, goes back unchanged.
  base::IOResult r = inner_->Write(data);
  counted_.Add(r.n);
  return r;
}

base::Status CountingWriteCloser::Close() { return inner_->Close(); }

std::unique_ptr<CountingWriteCloser> NewCountingWriteCloser(
    std::unique_ptr<base::WriteCloser> inner, std::vector<std::string> fileTypes) {
  // Leaves the collector argument out, so the counts go to the process-wide list.
  return std::make_unique<CountingWriteCloser>(std::move(inner), std::move(fileTypes));
}

}  // namespace metric
