// 1 000 rows inserted through the ODBC layer on psqlODBC: one INSERT per row
// many rows to a request, as the SQL Server adapter sends them (and the
// Oracle adapter, in PL/SQL blocks), and one INSERT per round trip, against
// one multi-row statement measured in the same run; prints each form's time
// over the baseline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/odbc/generic.h"
#include "db/odbc/odbc.h"

namespace {

using namespace pelk;
using namespace pelk::db::odbc;

constexpr int kRows = 1000;
constexpr size_t kColumns = 4;
constexpr size_t kMaxBinds = 2098;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::unique_ptr<ConnPool>& pool() {
  static std::unique_ptr<ConnPool> p = [] {
    Options o;
    o.connection_string = *ConnectionString(
        "PostgreSQL Unicode", {{"Servername", env("PELK_PG_HOST")},
                               {"Port", env("PELK_PG_PORT")},
                               {"Database", env("PELK_PG_DB")},
                               {"UID", env("PELK_PG_USER")},
                               {"PWD", env("PELK_PG_PASSWORD")}});
    db::PoolSettings s;
    s.max_open = 1;
    s.max_idle = 1;
    auto made = initPool(s, Opener(o));
    if (!made) {
      std::fprintf(stderr, "no PostgreSQL: %s\n", made.error().Text().c_str());
      std::exit(1);
    }
    return std::move(*made);
  }();
  return p;
}

std::vector<Value> rowValues(int r) {
  return {Value(static_cast<double>(r)), Value(fmt::format("name {}", r)), Value(Decimal{fmt::format("{}.25", r)}),
          Value()};
}

const char* kRow = "insert into bench_insert (id, name, amount, note) values (?, ?, ?, ?)";

// The baseline: one statement of 1 000 tuples.
std::vector<Batch> multiRow() {
  Batch b{"insert into bench_insert (id, name, amount, note) values ", {}};
  for (int r = 0; r < kRows; ++r) {
    b.sql += r == 0 ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
    for (Value& v : rowValues(r)) b.binds.push_back(Bind::In(std::move(v)));
  }
  return {b};
}

// SQL Server's form: a row per statement, NULL written, as many whole rows to
// a request as its parameters allow.
std::vector<Batch> batched() {
  std::vector<Batch> out;
  for (int r = 0; r < kRows; ++r) {
    if (out.empty() || out.back().binds.size() + kColumns - 1 > kMaxBinds) out.push_back({});
    Batch& b = out.back();
    b.sql += std::string(b.sql.empty() ? "" : "; ") + "insert into bench_insert (id, name, amount, note) values (?, ?, ?, NULL)";
    for (Value& v : rowValues(r)) {
      if (!v.IsNull()) b.binds.push_back(Bind::In(std::move(v)));
    }
  }
  return out;
}

// A row per statement and round trip: what sending many rows to a request
// saves (Oracle sends a row alone only when a value is too long for PL/SQL).
std::vector<Batch> perRow() {
  std::vector<Batch> out;
  for (int r = 0; r < kRows; ++r) out.push_back(Batch{kRow, Positional(rowValues(r))});
  return out;
}

std::map<std::string, double>& seconds() {
  static std::map<std::string, double> s;
  return s;
}

void run(benchmark::State& state, const std::string& name, std::vector<Batch> (*form)()) {
  const std::vector<Batch> batches = form();
  Context bg = Context::Background();
  (void)execTransaction(bg, *pool(), "drop table if exists bench_insert", {}, false);
  (void)execTransaction(bg, *pool(),
                        "create table bench_insert (id bigint, name text, amount numeric(30,10), note text)", {},
                        false);
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Result<int64_t> done = execTransaction(bg, *pool(), batches, true);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++n;
    if (!done || *done != kRows) {
      state.SkipWithError(done ? "wrong row count" : done.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    (void)execTransaction(bg, *pool(), "truncate bench_insert", {}, false);
    state.ResumeTiming();
  }
  seconds()[name] = total / static_cast<double>(n);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * n / total);
}

}  // namespace

BENCHMARK_CAPTURE(run, multi_row_values, std::string("multi-row VALUES"), multiRow)->UseRealTime();
BENCHMARK_CAPTURE(run, rows_per_request, std::string("rows per request"), batched)->UseRealTime();
BENCHMARK_CAPTURE(run, row_per_round_trip, std::string("row per round trip"), perRow)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double base = seconds()["multi-row VALUES"];
  for (const auto& [name, s] : seconds()) {
    std::printf("%-20s %8.2f ms per 1000 rows   ratio to multi-row VALUES: %.2f\n", name.c_str(), s * 1000,
                base > 0 ? s / base : 0);
  }
  pool()->Close();
  return 0;
}
