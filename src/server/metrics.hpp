// Figures for the status page, in the Prometheus text format: counters that
// the layers raise where things happen, and gauges read at each scrape.
// Counters are plain atomics, so raising one costs no lock once it has been
// looked up.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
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
