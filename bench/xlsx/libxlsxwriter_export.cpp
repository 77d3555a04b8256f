// Baseline: the rows of the benchmark query written with libxlsxwriter in
// constant-memory mode, one header row, dates as numbers in a date format.
// usage: bench_xlsx_libxlsxwriter DB OUT.xlsx [LIMIT]
#include <xlsxwriter.h>

#include <sys/stat.h>

#include "common.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // -1 means no LIMIT clause; 0 gives a workbook with the header row only.
  long limit = argc > 3 ? std::atol(argv[3]) : -1;
  // The clock starts before the database opens, so the reported time covers opening, querying and
  // writing.
  double t0 = bench::nowSeconds();
  sqlite3* db = bench::openDb(argv[1]);
  sqlite3_stmt* st = nullptr;
  std::string q = std::string(bench::kQuery) + (limit >= 0 ? " LIMIT " + std::to_string(limit) : "");
  sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);

  lxw_workbook_options opts{};
  // In constant-memory mode libxlsxwriter writes each row out as it goes, so rows must arrive in
  // increasing order, which the loop keeps.
  opts.constant_memory = LXW_TRUE;
  lxw_workbook* wb = workbook_new_opt(argv[2], &opts);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "New Sheet");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd/mm/yyyy");
  lxw_format* datetime = workbook_add_format(wb);
  format_set_num_format(datetime, "dd/mm/yyyy hh:mm");
  int cols = sqlite3_column_count(st);
  for (int c = 0; c < cols; ++c) worksheet_write_string(ws, 0, c, sqlite3_column_name(st, c), nullptr);
  long rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Incremented before writing, so data rows land at 1, 2 and on under header row 0.
    ++rows;
    for (int c = 0; c < cols; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_NULL: break;
        case SQLITE_INTEGER:
        // Integers are written as doubles, the only number type of the cells.
        case SQLITE_FLOAT: worksheet_write_number(ws, rows, c, sqlite3_column_double(st, c), nullptr); break;
        default: {
          const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          // Columns 4 and 5 are day and at in the query; their text becomes a serial number shown
          // in a date or date-time format.
          if (c == 4 || c == 5) {
            worksheet_write_number(ws, rows, c, bench::serialOf(text), c == 4 ? date : datetime);
          } else {
            worksheet_write_string(ws, rows, c, text, nullptr);
          }
        }
      }
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (workbook_close(wb) != LXW_NO_ERROR) return 1;
  struct stat sb{};
  // The size is read after workbook_close, once the file is complete.
  stat(argv[2], &sb);
  bench::report("libxlsxwriter", rows, bench::nowSeconds() - t0, sb.st_size);
  return 0;
}
