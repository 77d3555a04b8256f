// The process's metrics for the admin port.
//
// `Metrics` observes every request of the public server (route kind, method,
// status class, latency, bytes), counts streamed rows by output format and
// adapter failures by public code, and renders all of it, with the figures
// the datasources keep themselves (pool, catalogue), in the Prometheus text
// exposition format.  Counting takes no lock: counters are striped atomics
// (metrics/stripes.h) whose label sets are fixed at construction, so nothing
// is looked up per request.  Scrape takes a lock of its own, which requests
// never touch.  Safe to share between threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "http/server.h"
#include "metrics/code_counts.h"
#include "metrics/stripes.h"

namespace pelk::metrics {

// Tags of the public routes (http::Router::Handle's kind); 0 is everything
// untagged: unknown paths, wrong methods, redirects.
enum RouteKind : int { kOther = 0, kRpc, kDml, kReload, kStatus };

// Output formats of streamed rows.
enum class Format { kNDJSON, kCSV, kXML, kXLSX };

// What requests count for one datasource.
class DatasourceCounters {
 public:
  // An adapter call failed; `code` is the public code its client sees.
  void CountError(std::string_view code) { errors_.Count(code); }
  const CodeCounts& Errors() const { return errors_; }

 private:
  CodeCounts errors_;
};

class Metrics final : public http::RequestObserver {
 public:
  // The datasources by name, as the public service serves them; their pool
  // and catalogue figures are read at every scrape.
  explicit Metrics(const std::map<std::string, db::DBPtr>& datasources);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void Started(int kind) override;
  void Finished(const Served& served) override;

  void CountRows(Format format, uint64_t rows);
  // The counters of a datasource; nullptr for a name it was not built with.
  DatasourceCounters* Datasource(const std::string& name);

  // Every metric in the text exposition format, version 0.0.4.
  std::string Scrape();

  static constexpr int kKinds = 5;
  static constexpr int kMethods = 8;  // GET HEAD POST PUT PATCH DELETE OPTIONS, other
  static constexpr int kClasses = 5;  // 1xx .. 5xx
  static constexpr int kFormats = 4;
  static constexpr int kBuckets = 14;  // 13 upper bounds and +Inf

 private:
  // One stripe's counters.  Bucket counts are per bucket, not cumulative.
  struct Block {
    std::atomic<uint64_t> requests[kKinds][kMethods][kClasses];
    std::atomic<uint64_t> buckets[kKinds][kMethods][kBuckets];
    std::atomic<uint64_t> duration_ns[kKinds][kMethods];
    std::atomic<uint64_t> bytes[kKinds];
    std::atomic<uint64_t> rows[kFormats];
    std::atomic<int64_t> in_flight;
  };
  struct Source;
  struct Registry;

  Striped<Block> counters_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::map<std::string, DatasourceCounters*, std::less<>> by_name_;
  std::mutex scrape_mu_;
  std::unique_ptr<Registry> registry_;  // the datasources' series; only the scrape touches it
};

// The instance the public service counts into, or nullptr while metrics
// are off.  Set once at start-up, before the server starts.
Metrics* Global();
void SetGlobal(Metrics* metrics);

}  // namespace pelk::metrics
