// Ours: the same rows pushed through XlsxWriter into a ZIP archive of
// workbooks, the way the DML endpoint does (values as the SQLite adapter hands
// them over: ints, doubles, texts, nulls; date columns declared DATE/DATETIME).
// usage: bench_xlsx_pelk DB OUT.zip [LIMIT] [INNER_LEVEL] [OUTER_LEVEL]
// OUT may be /dev/null.
#include <fstream>
#include <vector>

#include "common.h"
#include "exporter/xlsx_writer.h"

namespace {

// A file sink that counts bytes; the HTTP response stands here in the gateway.
class FileOutput final : public pelk::common::Output {
 public:
  explicit FileOutput(const char* path) : f_(path, std::ios::binary) {}
  pelk::Status Write(std::string_view d) override {
    f_.write(d.data(), static_cast<std::streamsize>(d.size()));
    bytes += static_cast<long>(d.size());
    return pelk::Ok();
  }
  long bytes = 0;

 private:
  std::ofstream f_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  long limit = argc > 3 ? std::atol(argv[3]) : -1;
  int inner = argc > 4 ? std::atoi(argv[4]) : pelk::exporter::XlsxWriter::kWorkbookLevel;
  int outer = argc > 5 ? std::atoi(argv[5]) : pelk::exporter::XlsxZipArchive::kArchiveLevel;
  double t0 = bench::nowSeconds();
  sqlite3* db = bench::openDb(argv[1]);
  sqlite3_stmt* st = nullptr;
  std::string q = std::string(bench::kQuery) + (limit >= 0 ? " LIMIT " + std::to_string(limit) : "");
  sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);

  FileOutput out(argv[2]);
  pelk::exporter::XlsxZipArchive archive(out, outer);
  pelk::exporter::XlsxWriter w(archive.Factory(), "bench", pelk::exporter::XlsxWriter::kDefaultRowsPerFile, inner);
  int cols = sqlite3_column_count(st);
  std::vector<std::string> names, types;
  for (int c = 0; c < cols; ++c) {
    names.emplace_back(sqlite3_column_name(st, c));
    const char* t = sqlite3_column_decltype(st, c);
    types.emplace_back(t ? t : "");
  }
  if (!w.Init(names, types) || !w.WriteHeader()) return 1;
  long rows = 0;
  std::vector<pelk::Value> row(static_cast<size_t>(cols));
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < cols; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_NULL: row[c] = pelk::Value(); break;
        case SQLITE_INTEGER: row[c] = pelk::Value(static_cast<int64_t>(sqlite3_column_int64(st, c))); break;
        case SQLITE_FLOAT: row[c] = pelk::Value(sqlite3_column_double(st, c)); break;
        default: {
          const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          // Dates reach the writer as time points, as the adapter parses
          // DATE/DATETIME columns.
          if (c == 4 || c == 5) {
            pelk::TimePoint tp{static_cast<int64_t>((bench::serialOf(text) - 25569.0) * 86400.0 + 0.5), 0, 0};
            row[c] = pelk::Value(tp);
          } else {
            row[c] = pelk::Value(std::string(text));
          }
        }
      }
    }
    if (auto s = w.WriteRow(row); !s) {
      std::fprintf(stderr, "write row: %s\n", s.error().Text().c_str());
      return 1;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (auto s = w.Close(); !s) return 1;
  if (auto s = archive.Close(); !s) return 1;
  bench::report("pelk", rows, bench::nowSeconds() - t0, out.bytes);
  return 0;
}
