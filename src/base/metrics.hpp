// Figures for the status page, in the Prometheus text format: counters that
// the layers raise where things happen, and gauges read at each scrape.
// Counters are plain atomics, so raising one costs no lock once it has been
// looked up.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrivo::metrics {

// The counter of a metric with the given labels ("" or `a="x",b="y"`),
// made at zero on first use. The reference stays valid for the process's
// life, so callers may keep it.
std::atomic<std::uint64_t>& counter(std::string_view name, std::string_view labels = {});

// Values read at every scrape: (labels, value) pairs.
using GaugeReader = std::function<std::vector<std::pair<std::string, double>>()>;
void addGauge(std::string name, std::string help, GaugeReader read);

// A distribution of observed values in fixed buckets (upper bounds, in
// increasing order), shown with its sum and count. Observing takes no lock.
class Histogram {
 public:
  explicit Histogram(std::vector<double> upperBounds);
  void observe(double value);
  std::string render(const std::string& name) const;

 private:
  const std::vector<double> upperBounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bound, then the overflow
  std::atomic<std::uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// The histogram of this name, made on first use with these bounds; the
// reference stays valid for the process's life.
Histogram& histogram(const std::string& name, const std::string& help, std::vector<double> upperBounds);

// One answered request: its route (the route's pattern, "middleware" when a
// middleware step answered it, "not_found", ...) and its status class.
void countRequest(std::string_view route, unsigned status);

// The label value with backslash, quote and line feed escaped.
std::string labelValue(std::string_view text);

// Every metric, with its HELP and TYPE lines.
std::string render();

// Set once shutdown has begun: the health check answers 503 from then on.
void setShuttingDown();
bool shuttingDown();

}  // namespace ostrivo::metrics
