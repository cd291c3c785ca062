// The entry of the test programs built on lifecycle.h: one recording
// collector, registered with the metrics before any test runs, which every
// test reads through Metrics().
#include <gtest/gtest.h>

#include <memory>

#include "metric/metrics.h"
#include "tests/lifecycle.h"

namespace lifecycletest {

RecordingCollector& Metrics() {
  static auto* c = new RecordingCollector;
  return *c;
}

}  // namespace lifecycletest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  metric::Collectors().Add(std::shared_ptr<metric::metricsCollector>(&lifecycletest::Metrics(),
                                                                     [](metric::metricsCollector*) {}));
  return RUN_ALL_TESTS();
}
