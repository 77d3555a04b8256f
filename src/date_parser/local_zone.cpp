// The process's local zone, through the C library's zone database (TZ or
// /etc/localtime), loaded once.
#include <ctime>

#include "date_parser/parser.h"

namespace pelk::date_parser {
namespace {

bool localAt(int64_t unixSeconds, std::tm& tm) {
  static const bool loaded = [] {
    tzset();
    return true;
  }();
  (void)loaded;
  auto t = static_cast<time_t>(unixSeconds);
  return localtime_r(&t, &tm) != nullptr;
}

bool named(const std::tm& tm, std::string_view name) { return tm.tm_zone != nullptr && name == tm.tm_zone; }

}  // namespace

int32_t LocalOffsetAt(int64_t unixSeconds) {
  std::tm tm{};
  return localAt(unixSeconds, tm) ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
}

bool LocalOffsetByName(std::string_view name, int64_t wall, int32_t& offset) {
  std::tm tm{};
  // First the offset in force at the instant the wall time denotes.
  if (localAt(wall, tm) && localAt(wall - tm.tm_gmtoff, tm) && named(tm, name)) {
    offset = static_cast<int32_t>(tm.tm_gmtoff);
    return true;
  }
  // Then the other half of the year: a summer-time name written in winter
  // still means the summer offset.
  for (int64_t days : {-183, 183, -91, 91}) {
    if (localAt(wall + days * 86400, tm) && named(tm, name)) {
      offset = static_cast<int32_t>(tm.tm_gmtoff);
      return true;
    }
  }
  return false;
}

}  // namespace pelk::date_parser
