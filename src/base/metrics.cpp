/*
 * Keeps the process's counters, gauges and histograms in one registry and writes them out in the
 * Prometheus text format. Looking up or adding a metric takes the registry's mutex; raising it
 * afterwards goes through a reference or pointer to an atomic and takes no lock. Request counts go
 * further: each thread raises shards of its own, which are added up when the text is rendered.
 * render() writes counters and histograms under the mutex, then calls the gauge readers after
 * releasing it.
 */
#include "base/metrics.hpp"

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/build_info.hpp"

namespace ostrivo::metrics {

namespace {

struct Help {
  const char* type;
  const char* text;
};

// The counters every layer may raise; a name missing here is shown untyped.
const std::map<std::string, Help, std::less<>> kCounterHelp = {
    {"ostrivo_http_requests_total", {"counter", "Requests answered, by route and status class."}},
    {"ostrivo_websocket_clients_dropped_total", {"counter", "WebSocket clients dropped because their queue was full."}},
    {"ostrivo_broadcasts_dropped_total", {"counter", "Broadcast messages dropped because 64 were waiting."}},
    {"ostrivo_upload_bytes_total", {"counter", "Bytes of files received by POST /upload."}},
    {"ostrivo_upload_refusals_total", {"counter", "Uploads refused with 507 to keep the free-space reserve."}},
    {"ostrivo_login_refusals_total",
     {"counter", "Login attempts answered 429 by the throttle of failed logins, by route."}},
    {"ostrivo_db_pool_waits_total",
     {"counter", "Statements that found no idle pooled connection and waited for a new one, per database."}},
    {"ostrivo_db_failures_total", {"counter", "Statements or connections that failed, per database."}},
    {"ostrivo_page_cache_hits_total", {"counter", "Page requests answered with a kept rendered page."}},
    {"ostrivo_page_cache_misses_total", {"counter", "Page requests rendered anew."}},
};

// One thread's part of a counter raised on every request: in a cache line
// of its own, so that the loops do not pass one line between their cores.
struct alignas(64) Shard {
  std::atomic<std::uint64_t> value{0};
};

// One label set's value. `shared` stays null until counter() asks for it, while counterShard adds
// to `shards`; with 5 in `shared` and shards of 2 and 3, read() gives 10. Shards are not removed
// when their thread ends, so the total does not fall.
struct Counter {
  std::unique_ptr<std::atomic<std::uint64_t>> shared;
  std::vector<std::unique_ptr<Shard>> shards;  // shown summed with `shared`
  // Call with the registry's mutex held, since counterShard may be growing `shards`. The relaxed
  // loads are no snapshot: a raise under way may show only in the next reading.
  std::uint64_t read() const {
    std::uint64_t sum = shared ? shared->load(std::memory_order_relaxed) : 0;
    for (const auto& shard : shards) sum += shard->value.load(std::memory_order_relaxed);
    return sum;
  }
};

struct Registry {
  std::mutex mutex;
  // name -> labels -> value; map nodes never move, so references stay.
  std::map<std::string, std::map<std::string, Counter>, std::less<>> counters;
  struct Gauge {
    std::string name, help;
    GaugeReader read;
  };
  std::vector<Gauge> gauges;
  struct NamedHistogram {
    std::string help;
    std::unique_ptr<Histogram> histogram;
  };
  std::map<std::string, NamedHistogram, std::less<>> histograms;
};

// Never deleted, so the references given out by counter() and histogram(), and the shard pointers
// threads keep, still hold while static objects are destroyed.
Registry& registry() {
  static Registry* instance = new Registry;  // lives until the process ends
  return *instance;
}

std::atomic<bool> shutdownBegun{false};

// Seventeen significant digits bring a double back exactly when parsed, at the price of texts such
// as 0.10000000000000001 for 0.1.
std::string number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// `labels` goes between the braces as it is, so its values must already be escaped with
// labelValue. Empty labels leave the braces out: "name 1".
void sample(std::string& out, const std::string& name, const std::string& labels, const std::string& value) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += " " + value + "\n";
}

}  // namespace

// The label text is the key as written: the same labels in another order make a separate sample.
// Each call takes the lock, so a caller that counts often does better to keep the reference.
std::atomic<std::uint64_t>& counter(std::string_view name, std::string_view labels) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& byLabels = r.counters[std::string(name)];
  auto& slot = byLabels[std::string(labels)].shared;
  if (!slot) slot = std::make_unique<std::atomic<std::uint64_t>>(0);
  return *slot;
}

namespace {

// A part of the counter for the calling thread to raise alone.
std::atomic<std::uint64_t>& counterShard(std::string_view name, std::string_view labels) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& shards = r.counters[std::string(name)][std::string(labels)].shards;
  // Every call adds a shard, even for the same thread and labels, so the caller must keep the
  // result. When the vector grows only the pointers move, not the shards.
  shards.push_back(std::make_unique<Shard>());
  return shards.back()->value;
}

}  // namespace

void addGauge(std::string name, std::string help, GaugeReader read) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.gauges.push_back({std::move(name), std::move(help), std::move(read)});
}

// Bounds must be ascending, as observe() stops at the first that fits. The array has one slot more
// than there are bounds, for values above the last. Its size comes from the member because the
// parameter has been moved from.
Histogram::Histogram(std::vector<double> upperBounds)
    : upperBounds_(std::move(upperBounds)), counts_(new std::atomic<std::uint64_t>[upperBounds_.size() + 1]) {
  for (std::size_t i = 0; i <= upperBounds_.size(); ++i) counts_[i].store(0);
}

// A value equal to a bound belongs to that bound's bucket: with bounds 0.1, 0.5 and 1, the value
// 0.5 goes to slot 1 and 3 goes to slot 3.
void Histogram::observe(double value) {
  std::size_t bucket = 0;
  while (bucket < upperBounds_.size() && value > upperBounds_[bucket]) ++bucket;
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  double sum = sum_.load(std::memory_order_relaxed);
  // A failed exchange loads the current total into `sum`, so the next try adds to what other
  // threads have stored meanwhile.
  while (!sum_.compare_exchange_weak(sum, sum + value, std::memory_order_relaxed)) {}
}

std::string Histogram::render(const std::string& name) const {
  std::string out;
  // Slots hold separate counts, but the format wants running totals: slots of 2, 3 and 1 are
  // written as 2, 5 and 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < upperBounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    char bound[32];
    std::snprintf(bound, sizeof bound, "%g", upperBounds_[i]);
    sample(out, name + "_bucket", std::string("le=\"") + bound + "\"", std::to_string(cumulative));
  }
  cumulative += counts_[upperBounds_.size()].load(std::memory_order_relaxed);
  sample(out, name + "_bucket", "le=\"+Inf\"", std::to_string(cumulative));
  sample(out, name + "_sum", "", number(sum_.load(std::memory_order_relaxed)));
  sample(out, name + "_count", "", std::to_string(count_.load(std::memory_order_relaxed)));
  return out;
}

Histogram& histogram(const std::string& name, const std::string& help, std::vector<double> upperBounds) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.histograms[name];
  // The first call for a name decides its help and bounds; later calls get the same histogram and
  // their arguments are ignored.
  if (!slot.histogram) slot = {help, std::make_unique<Histogram>(std::move(upperBounds))};
  return *slot.histogram;
}

// Escapes a value for use between double quotes: a backslash or quote gets a backslash before it,
// and a line feed becomes a backslash and "n", which keeps the sample on one line.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void countRequest(std::string_view route, unsigned status) {
  // Each thread finds its part of the counter of a route and status class
  // in the registry once and keeps it: a request pays no lock, no label
  // text, and no cache line shared with another loop.
  struct RouteHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using ByClass = std::array<std::atomic<std::uint64_t>*, 10>;
  // Entries are never removed, so this grows with the number of distinct routes a thread sees. The
  // transparent hash and comparison let find() take the string_view without building a string.
  thread_local std::unordered_map<std::string, ByClass, RouteHash, std::equal_to<>> known;
  auto it = known.find(route);
  if (it == known.end()) it = known.emplace(std::string(route), ByClass{}).first;
  // 404 gives 4 and so class "4xx"; the remainder keeps the index within the ten slots for any
  // status.
  unsigned digit = (status / 100) % 10;
  std::atomic<std::uint64_t>*& slot = it->second[digit];
  if (!slot) {
    char statusClass[] = "0xx";
    statusClass[0] = static_cast<char>('0' + digit);
    // All threads build the same label text here, so their shards end up in one Counter and are
    // shown as one sample.
    slot = &counterShard("ostrivo_http_requests_total",
                         "route=\"" + labelValue(route) + "\",class=\"" + statusClass + "\"");
  }
  slot->fetch_add(1, std::memory_order_relaxed);
}

std::string render() {
  std::string out;
  out += "# HELP ostrivo_build_info The build's version and date.\n# TYPE ostrivo_build_info gauge\n";
  sample(out, "ostrivo_build_info",
         "version=\"" + labelValue(buildVersion()) + "\",date=\"" + labelValue(buildDate()) + "\"", "1");
  Registry& r = registry();
  std::vector<Registry::Gauge> gauges;
  {
    std::lock_guard lock(r.mutex);
    for (const auto& [name, byLabels] : r.counters) {
      auto help = kCounterHelp.find(name);
      if (help != kCounterHelp.end())
        out += "# HELP " + name + " " + help->second.text + "\n# TYPE " + name + " " + help->second.type + "\n";
      for (const auto& [labels, value] : byLabels) sample(out, name, labels, std::to_string(value.read()));
    }
    // Copied so that addGauge can change the registry's list while the readers run below.
    gauges = r.gauges;
    for (const auto& [name, named] : r.histograms)
      out += "# HELP " + name + " " + named.help + "\n# TYPE " + name + " histogram\n" + named.histogram->render(name);
  }
  // Gauges are read without the registry's lock: their readers take locks of their own.
  for (const auto& gauge : gauges) {
    out += "# HELP " + gauge.name + " " + gauge.help + "\n# TYPE " + gauge.name + " gauge\n";
    // The reader's labels are written unescaped, so it must supply them ready for the braces.
    for (const auto& [labels, value] : gauge.read()) sample(out, gauge.name, labels, number(value));
  }
  out += "# HELP ostrivo_shutting_down 1 once shutdown has begun.\n# TYPE ostrivo_shutting_down gauge\n";
  sample(out, "ostrivo_shutting_down", "", shuttingDown() ? "1" : "0");
  return out;
}

void setShuttingDown() { shutdownBegun.store(true); }
bool shuttingDown() { return shutdownBegun.load(); }

}  // namespace ostrivo::metrics
