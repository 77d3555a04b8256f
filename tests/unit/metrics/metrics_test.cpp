/*
 * CodeCounts counts occurrences of code strings from many threads in a fixed number of slots, and
 * overflow is counted under "other". Metrics records requests between Started and Finished by
 * kind, method and status class, along with duration buckets, response bytes, an in-flight gauge
 * and rows per format. Scrape renders all of this as text sample lines. Samples splits the scraped
 * text back into a map so single values can be checked.
 */
#include "metrics/metrics.h"

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace pelk::metrics {
namespace {

using namespace std::chrono_literals;

// The sample lines of a scrape, by "name{labels}" as written.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and "#" lines (help and type lines) are skipped.
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the last space keeps the labels in the key even if a label value contains
    // spaces.
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Eight threads each count 1000 times. Even i (500 per thread) gives PELK017, 8×500 = 4000. Odd i
// goes to PELK052 on even threads and PELK1 on odd threads, 4×500 = 2000 each.
TEST(CodeCounts, CountsExactlyFromManyThreadsAndSpillsIntoOther) {
  CodeCounts counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&counts, t] {
      for (int i = 0; i < 1000; ++i) counts.Count(i % 2 == 0 ? "PELK017" : t % 2 == 0 ? "PELK052" : "PELK1");
    });
  }
  for (auto& t : threads) t.join();
  std::map<std::string, uint64_t> seen;
  counts.ForEach([&](std::string_view code, uint64_t n) { seen[std::string(code)] = n; });
  EXPECT_EQ(seen, (std::map<std::string, uint64_t>{{"PELK017", 4000}, {"PELK052", 2000}, {"PELK1", 2000}}));

  CodeCounts full;
  // kSlots + 3 distinct codes fill every slot and spill three into "other". A code exactly
  // kKeySize long does not fit a slot and is counted there too, so kSlots + 1 entries are seen.
  for (size_t i = 0; i < CodeCounts::kSlots + 3; ++i) full.Count("C" + std::to_string(i));
  full.Count(std::string(CodeCounts::kKeySize, 'x'));
  seen.clear();
  full.ForEach([&](std::string_view code, uint64_t n) { seen[std::string(code)] = n; });
  EXPECT_EQ(seen.size(), CodeCounts::kSlots + 1);
  EXPECT_EQ(seen["other"], 4u) << "three keys past the table and one too long";
}

// Four threads × 500 gives 2000 rpc requests. At 100 bytes each they total 200000 bytes, and at 1
// ms each they sum to 2 seconds. The method "BREW" is reported as "other" and 503 as "5xx". A 2 s
// duration misses le="1" and lands in le="2.5", and buckets are cumulative up to "+Inf".
TEST(Metrics, ScrapeShowsWhatRequestsCounted) {
  Metrics m({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < 500; ++i) {
        m.Started(kRpc);
        m.Finished({kRpc, "POST", 200, 100, 1ms});  // on the 0.001 bound: in its bucket
      }
    });
  }
  for (auto& t : threads) t.join();
  m.Started(kDml);
  m.Finished({kDml, "BREW", 503, 7, 2s});
  // The request is started but never finished, so the in-flight gauge reads 1 after every other
  // request has ended.
  m.Started(kStatus);  // still being served
  m.CountRows(Format::kCSV, 42);

  auto s = Samples(m.Scrape());
  EXPECT_EQ(s[R"(pelk_http_requests_total{kind="rpc",method="POST",status="2xx"})"], "2000");
  EXPECT_EQ(s[R"(pelk_http_requests_total{kind="dml",method="other",status="5xx"})"], "1");
  EXPECT_EQ(s[R"(pelk_http_request_duration_seconds_bucket{kind="rpc",method="POST",le="0.001"})"], "2000");
  EXPECT_EQ(s[R"(pelk_http_request_duration_seconds_bucket{kind="dml",method="other",le="1"})"], "0");
  EXPECT_EQ(s[R"(pelk_http_request_duration_seconds_bucket{kind="dml",method="other",le="2.5"})"], "1");
  EXPECT_EQ(s[R"(pelk_http_request_duration_seconds_bucket{kind="dml",method="other",le="+Inf"})"], "1");
  EXPECT_EQ(s[R"(pelk_http_request_duration_seconds_count{kind="rpc",method="POST"})"], "2000");
  EXPECT_EQ(s[R"(pelk_http_request_duration_seconds_sum{kind="rpc",method="POST"})"], "2");
  EXPECT_EQ(s[R"(pelk_http_response_bytes_total{kind="rpc"})"], "200000");
  EXPECT_EQ(s["pelk_http_requests_in_flight"], "1");
  EXPECT_EQ(s[R"(pelk_rows_streamed_total{format="csv"})"], "42");
  EXPECT_EQ(s.count(R"(pelk_http_requests_total{kind="status",method="GET",status="2xx"})"), 0u)
      << "label sets without requests are left out";
}

}  // namespace
}  // namespace pelk::metrics
