// ParseAny over a mixed corpus of layouts, and over ISO dates against
// strptime with the matching fixed format, in the same run.  Prints parses per
// second of each and the ratio ParseAny / strptime, and counts heap
// allocations per parse.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "date_parser/date_parser.h"

#include "../../tests/unit/date_parser/allocation_counter.h"

namespace {

using pelk::date_parser::ParseAny;

// 50 layouts the parser answers.
const std::vector<std::string> kMixed = {
    "2024-01-15",
    "2024-01-15T10:30:00Z",
    "2024-01-15 10:30:00",
    "2024-01-15T10:30:00+03:00",
    "2024-01-15 10:30:00.123456",
    "2024-01-15 10:30:00,5",
    "2024-01-15 10:30:00:250",
    "2024-01",
    "2024-01-15+03:00",
    "2024-01-15 9:30",
    "2024-01-15 10:30:00 -0700 MST",
    "2009-11-10 23:00:00 +0000 UTC m=+0.000000001",
    "03/07/2023",
    "3/7/23",
    "03/07/2023 10:15:30 PM",
    "2023/03/07 09:41",
    "10/Oct/2000:13:55:36 +0300",
    "3.31.2014",
    "2014.03.30",
    "2014:03:30 10:00",
    "3:31:2014",
    "15-Mar-2023",
    "15-Mar-23 10:00",
    "2013-Feb-03",
    "140601 10:10:10",
    "Mar 7, 2023",
    "Mar 7 09:41:27 2023",
    "Mar. 7, 2023",
    "Sept. 7, 2023",
    "Mar 7, '23",
    "March 7, 2023",
    "September 17, 2012 at 5:00pm",
    "May 8, 2009 5:57:51 PM",
    "7 March 2023",
    "12 Feb 2023, 19:17",
    "Tue Mar 7 09:41:27 CET 2023",
    "Tue, 07 Mar 2023 09:41:27 CET",
    "Tuesday, 07-Mar-23 09:41:27 CET",
    "Mon, 02 Jan 2006 15:04:05 -0700 (MST)",
    "Mon Jan 02 2006 15:04:05 GMT+0100 (CET)",
    "Oct 1st, 2019",
    "October 4th, 2019",
    "2024",
    "20140601",
    "20140601101010",
    "1332151919",
    "1332151919123",
    "1332151919123456789",
    "2014年04月08日",
    "2014年04月08日 19:17:22",
};

// ISO dates, and ISO dates with a time, all different.
std::vector<std::string> isoTexts(bool withTime) {
  // Builds 256 texts whose year, month and day cycle with periods 40, 12 and 28. Their least
  // common multiple is 840, so no two of the 256 share a date. For k = 13 this gives year 2003,
  // month 2, day 14, hour 13, minute 91 % 60 = 31 and second 169 % 60 = 49, which is
  // "2003-02-14T13:31:49".
  std::vector<std::string> out;
  // The longest text, "YYYY-MM-DDTHH:MM:SS", takes 19 characters plus the terminator.
  char buf[32];
  for (int k = 0; k < 256; ++k) {
    int y = 1990 + k % 40, m = 1 + k % 12, d = 1 + k % 28, h = k % 24, mi = (k * 7) % 60, s = (k * 13) % 60;
    if (withTime) {
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, m, d, h, mi, s);
    } else {
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    }
    out.emplace_back(buf);
  }
  return out;
}

void parseAll(benchmark::State& state, const std::vector<std::string>& texts) {
  size_t k = 0, failed = 0;
  // The counter is read before and after the timed loop, so the difference spans every parse. For
  // example, 512 allocations over 256 iterations gives allocs_per_parse 2.
  long before = pelk::testing::allocations.load();
  for (auto _ : state) {
    auto r = ParseAny(texts[k]);
    // A refused text is counted rather than stopping the loop, and the run is marked as an error
    // once it ends.
    failed += !r;
    benchmark::DoNotOptimize(r);
    // The index wraps to 0 after the last text, so the corpus is parsed in order, round and round.
    if (++k == texts.size()) k = 0;
  }
  state.counters["allocs_per_parse"] =
      static_cast<double>(pelk::testing::allocations.load() - before) / static_cast<double>(state.iterations());
  if (failed) state.SkipWithError("a text of the corpus was refused");
  // This makes the library report items_per_second, the counter RateReporter reads.
  state.SetItemsProcessed(state.iterations());
}

void strptimeAll(benchmark::State& state, const std::vector<std::string>& texts, const char* format, bool toInstant) {
  size_t k = 0, failed = 0;
  for (auto _ : state) {
    // A zeroed tm on each pass keeps fields the format does not set, such as the hour for a
    // date-only format, at 0 before timegm reads them.
    std::tm tm{};
    const char* end = strptime(texts[k].c_str(), format, &tm);
    // A text counts as parsed only when strptime consumed all of it; a null return or leftover
    // characters are a failure.
    failed += end == nullptr || *end != '\0';
    if (toInstant) {
      // timegm reads tm as UTC, so this variant adds the conversion to seconds since the epoch to
      // the measured cost.
      time_t t = timegm(&tm);
      benchmark::DoNotOptimize(t);
    }
    benchmark::DoNotOptimize(tm);
    if (++k == texts.size()) k = 0;
  }
  if (failed) state.SkipWithError("strptime refused a text");
  state.SetItemsProcessed(state.iterations());
}

// Built during static initialisation, before main, so building the texts is never timed.
const std::vector<std::string> kIsoDates = isoTexts(false);
const std::vector<std::string> kIsoDateTimes = isoTexts(true);

void BM_ParseAnyMixed(benchmark::State& s) { parseAll(s, kMixed); }
void BM_ParseAnyIsoDate(benchmark::State& s) { parseAll(s, kIsoDates); }
void BM_StrptimeIsoDate(benchmark::State& s) { strptimeAll(s, kIsoDates, "%Y-%m-%d", false); }
void BM_StrptimeTimegmIsoDate(benchmark::State& s) { strptimeAll(s, kIsoDates, "%Y-%m-%d", true); }
void BM_ParseAnyIsoDateTime(benchmark::State& s) { parseAll(s, kIsoDateTimes); }
void BM_StrptimeIsoDateTime(benchmark::State& s) { strptimeAll(s, kIsoDateTimes, "%Y-%m-%dT%H:%M:%S", false); }
void BM_StrptimeTimegmIsoDateTime(benchmark::State& s) {
  strptimeAll(s, kIsoDateTimes, "%Y-%m-%dT%H:%M:%S", true);
}

BENCHMARK(BM_ParseAnyMixed);
BENCHMARK(BM_ParseAnyIsoDate);
BENCHMARK(BM_StrptimeIsoDate);
BENCHMARK(BM_StrptimeTimegmIsoDate);
BENCHMARK(BM_ParseAnyIsoDateTime);
BENCHMARK(BM_StrptimeIsoDateTime);
BENCHMARK(BM_StrptimeTimegmIsoDateTime);

// Keeps the rate of each benchmark for the closing ratios.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by benchmark name; a name reported again overwrites its earlier rate.
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      // Only runs carrying items_per_second are kept, and both parseAll and strptimeAll set it.
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    // Passing the runs on keeps the library's usual console table.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Fixes the process time zone to UTC before any benchmark runs, so anything converted through
  // the local zone gives the same result on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* theirs) {
    // operator[] inserts 0 for a name that did not run, for example one skipped by a filter, and
    // the check below then prints nothing. With 3,000,000 against 1,500,000 parses per second, the
    // line prints ratio 2.00.
    double a = reporter.rates[ours], b = reporter.rates[theirs];
    if (a > 0 && b > 0) {
      std::printf("%-24s %12.0f parses/s vs %-28s %12.0f parses/s: ratio %.2f\n", ours, a, theirs, b, a / b);
    }
  };
  std::printf("\n");
  // count avoids printing a zero rate when BM_ParseAnyMixed did not run.
  if (reporter.rates.count("BM_ParseAnyMixed")) {
    std::printf("%-24s %12.0f parses/s over %zu layouts\n", "BM_ParseAnyMixed", reporter.rates["BM_ParseAnyMixed"],
                kMixed.size());
  }
  ratio("BM_ParseAnyIsoDate", "BM_StrptimeIsoDate");
  ratio("BM_ParseAnyIsoDate", "BM_StrptimeTimegmIsoDate");
  ratio("BM_ParseAnyIsoDateTime", "BM_StrptimeIsoDateTime");
  ratio("BM_ParseAnyIsoDateTime", "BM_StrptimeTimegmIsoDateTime");
  benchmark::Shutdown();
  return 0;
}
