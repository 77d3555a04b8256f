// The API description of a catalogue of 1 000 routines (and of 100 tables
// of 10 columns): the time to build the document's JSON text from the
// catalogue, against the time to encode the same, already assembled
// document (the baseline: what the text alone costs), and the document's
// size.  Build with -DPELK_BENCH=ON; run build/bench/openapi/bench_openapi.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "db/postgres/types.h"
#include "json/json.h"
#include "openapi/document.h"

namespace {

using namespace pelk;

// PostgreSQL-like routines: 1 to 5 parameters of common types, a quarter
// of the names overloaded, every tenth a procedure, every seventh
// returning bytea.
openapi::Source routines(int n, int tables) {
  static const char* kTypes[] = {"integer", "text", "bigint", "numeric", "boolean", "timestamp with time zone",
                                 "jsonb", "bytea", "date", "integer[]"};
  openapi::Source src;
  src.Name = "bench";
  src.Kind = "postgresql";
  src.Version = "6.6.1.3";
  src.BlobTypes = {"bytea"};
  src.SingleParamTypes = {"text", "json", "jsonb"};
  src.ReturnsChangedRows = true;
  src.SchemaOf = [](const std::string& t) { return db::pg::JsonSchemaOf(t); };
  for (int i = 0; i < n;) {
    std::vector<db::RoutinePtr> overloads;
    int count = i % 4 == 0 ? 2 : 1;
    for (int k = 0; k < count && i < n; ++k, ++i) {
      auto r = std::make_shared<db::Routine>();
      r->Name = fmt::format("routine_{}", i - k);
      r->Type = i % 10 == 0 ? "PROCEDURE" : "FUNCTION";
      if (r->Type == "FUNCTION") r->RetType = i % 7 == 0 ? "bytea" : "int4";
      r->Description = "A routine of the benchmark catalogue";
      for (int p = 0; p < 1 + (i + k) % 5; ++p) {
        r->Params.push_back({fmt::format("p{}_{}", k, p), kTypes[(i + p) % 10], p + 1, p % 2 == 0, false, ""});
      }
      overloads.push_back(std::move(r));
    }
    src.Routines.push_back(std::move(overloads));
  }
  src.Dml = tables > 0;
  for (int t = 0; t < tables; ++t) {
    db::TableInfo table{fmt::format("table_{}", t), false, "", {}};
    for (int c = 0; c < 10; ++c) table.Columns.push_back({fmt::format("c{}", c), kTypes[c], c > 0, ""});
    src.Tables.push_back(std::move(table));
  }
  return src;
}

void BM_Build(benchmark::State& state) {
  openapi::Source src = routines(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  size_t size = 0;
  for (auto _ : state) {
    Result<std::string> text = openapi::BuildDocumentText(src);
    size = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["doc_bytes"] = static_cast<double>(size);
}

void BM_EncodeOnly(benchmark::State& state) {
  Value doc = openapi::BuildDocument(routines(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  for (auto _ : state) {
    Result<std::string> text = json::Marshal(doc);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_Build)->Args({1000, 0})->Args({1000, 100})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOnly)->Args({1000, 0})->Args({1000, 100})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
