/*
 * Gathers request metrics and per-datasource figures and renders them in the Prometheus text
 * format. Request counts, latency buckets, durations and bytes by kind and method, rows by format,
 * and the in-flight count are added to the block that counters_.Local() gives the calling thread,
 * so the request path takes no lock. Scrape runs under scrape_mu_. It sums every block into Totals
 * and builds those families itself. It then brings each datasource's registry series up to date
 * with its adapter's pool and catalogue figures and its error counts, and serializes both lists.
 * Global returns the instance that SetGlobal published.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <limits>

namespace pelk::metrics {
namespace {

constexpr const char* kKindNames[Metrics::kKinds] = {"other", "rpc", "dml", "reload", "status"};
constexpr const char* kMethodNames[Metrics::kMethods] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS",
                                                         "other"};
constexpr const char* kClassNames[Metrics::kClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr const char* kFormatNames[Metrics::kFormats] = {"ndjson", "csv", "xml", "xlsx"};
// Upper bounds of the latency buckets in seconds, and in nanoseconds for the
// request's side, which compares integers.
constexpr std::array<double, Metrics::kBuckets - 1> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                               0.25,  0.5,    1,     2.5,  5,     10};
// There are thirteen bounds; the last bucket, index kBuckets - 1, has no bound and stands for
// +Inf.
constexpr auto kBoundsNs = [] {
  std::array<uint64_t, kBounds.size()> ns{};
  // Adding 0.5 before the truncation rounds to the nearest nanosecond, so a product that lands a
  // hair below 1000000 still gives 1000000 for 1 ms.
  for (size_t i = 0; i < ns.size(); ++i) ns[i] = static_cast<uint64_t>(kBounds[i] * 1e9 + 0.5);
  return ns;
}();

std::atomic<Metrics*> global{nullptr};

// A kind out of range is counted under kOther.
int kindIndex(int kind) { return kind >= 0 && kind < Metrics::kKinds ? kind : kOther; }

int methodIndex(std::string_view m) {
  // The method is matched exactly against every name but the last, so lowercase "get" or
  // "PROPFIND" counts as "other".
  for (int i = 0; i < Metrics::kMethods - 1; ++i) {
    if (m == kMethodNames[i]) return i;
  }
  return Metrics::kMethods - 1;
}

int classIndex(int status) {
  // 404 gives 3, which is "4xx"; a status below 100 is clamped to "1xx", and 600 or above to
  // "5xx".
  int c = status / 100 - 1;
  return c < 0 ? 0 : c >= Metrics::kClasses ? Metrics::kClasses - 1 : c;
}

// Finds the first bucket whose bound is at least ns, so a time equal to a bound counts in that
// bucket, as Prometheus's "le" means. For example, 3 ms passes the 1 ms and 2.5 ms bounds and
// lands in index 2 (bound 0.005); anything over 10 s lands in the +Inf bucket.
int bucketIndex(uint64_t ns) {
  int i = 0;
  while (i < Metrics::kBuckets - 1 && ns > kBoundsNs[i]) ++i;
  return i;
}

prometheus::ClientMetric::Label label(const char* name, std::string value) { return {name, std::move(value)}; }

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// Moves a registry counter up to a total the adapter keeps itself.  Only
// the scrape writes these counters, under its lock.
void advance(prometheus::Counter& c, double total) {
  // prometheus::Counter only offers Increment, so the counter reaches the total by adding the
  // difference; a total at or below the current value leaves the counter unchanged.
  double delta = total - c.Value();
  if (delta > 0) c.Increment(delta);
}

// The summed counters of every stripe.
struct Totals {
  uint64_t requests[Metrics::kKinds][Metrics::kMethods][Metrics::kClasses] = {};
  uint64_t buckets[Metrics::kKinds][Metrics::kMethods][Metrics::kBuckets] = {};
  uint64_t duration_ns[Metrics::kKinds][Metrics::kMethods] = {};
  uint64_t bytes[Metrics::kKinds] = {};
  uint64_t rows[Metrics::kFormats] = {};
  // It is signed because a request can be added in one thread's block and taken off in another's;
  // the sum over all blocks still comes out right.
  int64_t in_flight = 0;
};

// The families of the request counters.  Label sets that have seen no
// request are left out.
std::vector<prometheus::MetricFamily> requestFamilies(const Totals& t) {
  using prometheus::MetricType;
  auto requests = family("pelk_http_requests_total", "Requests answered on the public port.", MetricType::Counter);
  auto latency = family("pelk_http_request_duration_seconds",
                        "Time from routing a request to handing its last byte to the socket.", MetricType::Histogram);
  auto bytes = family("pelk_http_response_bytes_total", "Bytes sent in answers, headers included.", MetricType::Counter);
  auto in_flight = family("pelk_http_requests_in_flight", "Requests being served right now.", MetricType::Gauge);
  auto rows = family("pelk_rows_streamed_total", "Rows streamed to clients by the DML endpoint.", MetricType::Counter);
  for (int k = 0; k < Metrics::kKinds; ++k) {
    for (int m = 0; m < Metrics::kMethods; ++m) {
      uint64_t count = 0;
      for (int c = 0; c < Metrics::kClasses; ++c) {
        // A status class with no requests gets no series.
        if (t.requests[k][m][c] == 0) continue;
        count += t.requests[k][m][c];
        auto& s = requests.metric.emplace_back();
        s.label = {label("kind", kKindNames[k]), label("method", kMethodNames[m]), label("status", kClassNames[c])};
        s.counter.value = static_cast<double>(t.requests[k][m][c]);
      }
      // A kind and method pair with no requests gets no histogram.
      if (count == 0) continue;
      auto& h = latency.metric.emplace_back();
      h.label = {label("kind", kKindNames[k]), label("method", kMethodNames[m])};
      h.histogram.sample_sum = static_cast<double>(t.duration_ns[k][m]) / 1e9;
      uint64_t cumulative = 0;
      for (int i = 0; i < Metrics::kBuckets; ++i) {
        // Prometheus buckets are cumulative, so each one holds the counts of every bucket up to
        // it; the last, at +Inf, holds them all and gives sample_count.
        cumulative += t.buckets[k][m][i];
        double bound = i < Metrics::kBuckets - 1 ? kBounds[i] : std::numeric_limits<double>::infinity();
        h.histogram.bucket.push_back({cumulative, bound});
      }
      h.histogram.sample_count = cumulative;
    }
    if (t.bytes[k] > 0) {
      auto& s = bytes.metric.emplace_back();
      s.label = {label("kind", kKindNames[k])};
      s.counter.value = static_cast<double>(t.bytes[k]);
    }
  }
  // In-flight is a single unlabeled series, written even when it is zero.
  in_flight.metric.emplace_back().gauge.value = static_cast<double>(t.in_flight);
  // Every format is written, even when its count is zero.
  for (int f = 0; f < Metrics::kFormats; ++f) {
    auto& s = rows.metric.emplace_back();
    s.label = {label("format", kFormatNames[f])};
    s.counter.value = static_cast<double>(t.rows[f]);
  }
  return {std::move(requests), std::move(latency), std::move(bytes), std::move(in_flight), std::move(rows)};
}

}  // namespace

// One datasource: its adapter, what requests count for it, and its series
// in the registry.
struct Metrics::Source {
  std::string name;
  db::DBPtr db;
  DatasourceCounters counters;
  prometheus::Gauge* open = nullptr;  // the pool series exist only when the adapter keeps pool figures
  prometheus::Gauge* in_use = nullptr;
  prometheus::Gauge* idle = nullptr;
  prometheus::Counter* waits = nullptr;
  prometheus::Counter* reloads = nullptr;  // the catalogue series only for kinds with a catalogue
  prometheus::Counter* reload_failures = nullptr;
  prometheus::Gauge* routines = nullptr;
  // Error series are keyed by code and added the first time a code shows up; std::less<> lets
  // Refresh look codes up by string_view.
  std::map<std::string, prometheus::Counter*, std::less<>> errors;
};

// The registry of the datasources' series and its families.
struct Metrics::Registry {
  // Declared first so that it is constructed before the family members below register into it.
  prometheus::Registry registry;
  prometheus::Family<prometheus::Gauge>& gauge(const char* name, const char* help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
  }
  prometheus::Family<prometheus::Counter>& counter(const char* name, const char* help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
  }

  prometheus::Family<prometheus::Gauge>& open =
      gauge("pelk_pool_open_connections", "Connections the datasource's pool has open or is opening.");
  prometheus::Family<prometheus::Gauge>& in_use =
      gauge("pelk_pool_in_use_connections", "Pool connections lent out to requests or tasks.");
  prometheus::Family<prometheus::Gauge>& idle =
      gauge("pelk_pool_idle_connections", "Open pool connections waiting for work.");
  prometheus::Family<prometheus::Counter>& waits =
      counter("pelk_pool_waits_total", "Acquisitions that found every pool connection busy and waited.");
  prometheus::Family<prometheus::Counter>& reloads =
      counter("pelk_catalogue_reloads_total", "Successful reloads of the routine catalogue.");
  prometheus::Family<prometheus::Counter>& reload_failures =
      counter("pelk_catalogue_reload_failures_total", "Catalogue reloads that failed and kept the old catalogue.");
  prometheus::Family<prometheus::Gauge>& routines =
      gauge("pelk_catalogue_routines", "Routines in the catalogue, each overload counted.");
  prometheus::Family<prometheus::Counter>& errors =
      counter("pelk_db_errors_total", "Failed database calls by the public error code their client saw.");

  void Attach(Source& src) {
    prometheus::Labels labels{{"datasource", src.name}};
    // The pool series are registered only when the adapter gives pool stats at construction;
    // Refresh then checks whether `open` is set.
    if (src.db->GetPoolStats()) {
      src.open = &open.Add(labels);
      src.in_use = &in_use.Add(labels);
      src.idle = &idle.Add(labels);
      src.waits = &waits.Add(labels);
    }
    // The catalogue series are registered only when the adapter has a routine cache; Refresh then
    // checks whether `routines` is set.
    if (src.db->Cache() != nullptr) {
      src.reloads = &reloads.Add(labels);
      src.reload_failures = &reload_failures.Add(labels);
      src.routines = &routines.Add(labels);
    }
  }

  // Brings the series of `src` up to the figures its adapter and its
  // counters hold now.
  void Refresh(Source& src) {
    if (src.open != nullptr) {
      // When the adapter gives no stats on a scrape, the pool series keep their last values.
      if (std::optional<db::PoolStats> pool = src.db->GetPoolStats()) {
        src.open->Set(static_cast<double>(pool->open));
        src.in_use->Set(static_cast<double>(pool->in_use));
        src.idle->Set(static_cast<double>(pool->idle));
        advance(*src.waits, static_cast<double>(pool->waits));
      }
    }
    if (src.routines != nullptr) {
      db::CatalogueStats cat = src.db->GetCatalogueStats();
      advance(*src.reloads, static_cast<double>(cat.reloads));
      advance(*src.reload_failures, static_cast<double>(cat.failures));
      size_t n = 0;
      if (db::RoutineCache* cache = src.db->Cache()) {
        // Every overload counts, so a routine with three overloads adds 3.
        for (const auto& [name, overloads] : *cache->Snapshot()) n += overloads.size();
      }
      src.routines->Set(static_cast<double>(n));
    }
    src.counters.Errors().ForEach([&](std::string_view code, uint64_t count) {
      auto it = src.errors.find(code);
      // The first time a code is seen, its series is registered under the datasource and code
      // labels and remembered.
      if (it == src.errors.end()) {
        prometheus::Counter& c = errors.Add({{"datasource", src.name}, {"code", std::string(code)}});
        it = src.errors.emplace(std::string(code), &c).first;
      }
      advance(*it->second, static_cast<double>(count));
    });
  }
};

Metrics::Metrics(const std::map<std::string, db::DBPtr>& datasources) : registry_(std::make_unique<Registry>()) {
  for (const auto& [name, db] : datasources) {
    auto src = std::make_unique<Source>();
    src->name = name;
    src->db = db;
    registry_->Attach(*src);
    // Each Source is held through a unique_ptr, so this pointer to its counters stays valid as
    // sources_ grows.
    by_name_[name] = &src->counters;
    sources_.push_back(std::move(src));
  }
}

Metrics::~Metrics() = default;

void Metrics::Started(int) { counters_.Local().in_flight.fetch_add(1, std::memory_order_relaxed); }

void Metrics::Finished(const Served& s) {
  Block& b = counters_.Local();
  int k = kindIndex(s.kind);
  int m = methodIndex(s.method);
  auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(s.elapsed).count());
  Add(b.requests[k][m][classIndex(s.status)], 1);
  Add(b.buckets[k][m][bucketIndex(ns)], 1);
  Add(b.duration_ns[k][m], ns);
  Add(b.bytes[k], s.bytes);
  // This decrement goes to the block of the finishing thread, which may differ from the block
  // Started added to; only the sum over all blocks is read.
  b.in_flight.fetch_sub(1, std::memory_order_relaxed);
}

void Metrics::CountRows(Format format, uint64_t rows) { Add(counters_.Local().rows[static_cast<int>(format)], rows); }

DatasourceCounters* Metrics::Datasource(const std::string& name) {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::string Metrics::Scrape() {
  std::lock_guard lock(scrape_mu_);
  Totals t;
  // Blocks are read while other threads may still be adding, so each total reflects its counters
  // as they were read, not one single instant.
  counters_.ForEach([&t](const Block& b) {
    for (int k = 0; k < kKinds; ++k) {
      for (int m = 0; m < kMethods; ++m) {
        for (int c = 0; c < kClasses; ++c) t.requests[k][m][c] += Read(b.requests[k][m][c]);
        for (int i = 0; i < kBuckets; ++i) t.buckets[k][m][i] += Read(b.buckets[k][m][i]);
        t.duration_ns[k][m] += Read(b.duration_ns[k][m]);
      }
      t.bytes[k] += Read(b.bytes[k]);
    }
    for (int f = 0; f < kFormats; ++f) t.rows[f] += Read(b.rows[f]);
    t.in_flight += b.in_flight.load(std::memory_order_relaxed);
  });

  std::vector<prometheus::MetricFamily> families = requestFamilies(t);
  // The registry series are refreshed just before Collect, so the families appended after the
  // request families carry this scrape's figures.
  for (auto& src : sources_) registry_->Refresh(*src);
  for (auto& f : registry_->registry.Collect()) families.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(families);
}

// The acquire load pairs with the release store in SetGlobal, so a caller that sees the pointer
// also sees the object it points to; the result is null until SetGlobal is called.
Metrics* Global() { return global.load(std::memory_order_acquire); }
void SetGlobal(Metrics* metrics) { global.store(metrics, std::memory_order_release); }

}  // namespace pelk::metrics
