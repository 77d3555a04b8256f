// Shared by the two benchmark programs: the query, timing and peak memory.
#pragma once

#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace bench {

inline constexpr const char* kQuery = "SELECT id, amount, name, note, day, at, qty, extra FROM bench ORDER BY id";

inline double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Days since 1899-12-30 of a "YYYY-MM-DD[ HH:MM:SS]" text, the spreadsheet
// serial number both programs write for date columns.
inline double serialOf(const char* text) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<double>(timegm(&tm)) / 86400.0 + 25569.0;
}

inline sqlite3* openDb(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", path, sqlite3_errmsg(db));
    std::exit(1);
  }
  return db;
}

inline void report(const char* who, long rows, double seconds, long bytes) {
  std::printf("%s rows=%ld seconds=%.3f rows_per_s=%.0f bytes=%ld peak_rss_kib=%ld\n", who, rows, seconds,
              rows / seconds, bytes, peakRssKiB());
}

}  // namespace bench
