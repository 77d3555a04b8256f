// A direct reader for the ISO form that most callers send.  It only accepts
// what the general path reads the same way, so it can answer first; anything
// unusual, or out of range, goes the general way and gets its error there.
#include "date_parser/parser.h"

namespace pelk::date_parser {
namespace {

// Two digits at i.
bool twoDigits(std::string_view s, size_t i, int& v) {
  unsigned a = static_cast<unsigned char>(s[i]) - '0', b = static_cast<unsigned char>(s[i + 1]) - '0';
  if (a > 9 || b > 9) return false;
  v = static_cast<int>(a * 10 + b);
  return true;
}

}  // namespace

bool ReadIsoFast(std::string_view s, TimePoint& out) {
  const size_t n = s.size();
  int century = 0, yy = 0, month = 0, day = 0;
  if (n < 10 || s[4] != '-' || s[7] != '-' || !twoDigits(s, 0, century) || !twoDigits(s, 2, yy) ||
      !twoDigits(s, 5, month) || !twoDigits(s, 8, day)) {
    return false;
  }
  const int year = century * 100 + yy;
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return false;

  int hour = 0, minute = 0, second = 0;
  int32_t nanos = 0, offset = 0;
  size_t i = 10;
  if (i < n) {
    if ((s[i] != 'T' && s[i] != ' ') || n < i + 6 || s[i + 3] != ':' || !twoDigits(s, i + 1, hour) ||
        !twoDigits(s, i + 4, minute) || hour > 23 || minute > 59) {
      return false;
    }
    i += 6;
    if (i < n && s[i] == ':') {
      if (n < i + 3 || !twoDigits(s, i + 1, second) || second > 59) return false;
      i += 3;
      if (i < n && s[i] == '.') {
        size_t f = ++i;
        while (i < n && i - f < 9 && s[i] >= '0' && s[i] <= '9') nanos = nanos * 10 + (s[i++] - '0');
        size_t digits = i - f;
        if (digits == 0 || (i < n && s[i] >= '0' && s[i] <= '9')) return false;
        for (; digits < 9; ++digits) nanos *= 10;
      }
    }
    if (i < n && s[i] == 'Z') {
      ++i;
    } else if (i < n && (s[i] == '+' || s[i] == '-')) {
      int oh = 0, om = 0;
      size_t rest = n - i;
      bool ok = (rest == 6 && s[i + 3] == ':' && twoDigits(s, i + 1, oh) && twoDigits(s, i + 4, om)) ||
                (rest == 5 && twoDigits(s, i + 1, oh) && twoDigits(s, i + 3, om));
      if (!ok || oh > 24 || om > 59) return false;
      offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
      i = n;
    }
    if (i != n) return false;
  }
  out = TimePoint{DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset, nanos, offset};
  return true;
}

}  // namespace pelk::date_parser
