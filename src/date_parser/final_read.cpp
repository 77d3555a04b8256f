// The final read: the text is read against the pattern that the scanners
// left (recorded fields, every other byte standing for itself), with a text
// cursor and a pattern cursor of their own, so that a field read at a width
// other than the one recorded shows up as a mismatch instead of being skipped.
#include <algorithm>
#include <string>

#include "date_parser/parser.h"
#include "json/json.h"

namespace pelk::date_parser {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

// Table position plus one is the month number, so the order must run January to December.
constexpr std::string_view kMonthNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                            "july",    "august",   "september", "october", "november", "december"};
// Three-letter prefixes only; the matched index is discarded, so a weekday is never checked
// against the date.
constexpr std::string_view kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// How a recorded field is read.
enum class Mark {
  kYear4,
  // Two digits read 69 to 99 as 19xx and 00 to 68 as 20xx.
  kYear2,
  kMonth2,
  kMonth1,
  kMonthAbbr,
  kMonthFull,
  kDay2,
  kDay1,
  kWeekday,
  kHour24,
  kHour12Two,
  kHour12One,
  kMinute2,
  kMinute1,
  kSecond2,
  kSecond1,
  kFraction,
  kAmPm,
  kZone,
  kOffset,
  kBad,  // a width no layout has: nothing reads it
};

// Width 2 picks `two`, width 1 picks `one`, and any other width, such as 3, gives kBad.
Mark byWidth(size_t len, Mark two, Mark one) { return len == 2 ? two : len == 1 ? one : Mark::kBad; }

// The recorded width chooses the reader. A full month name takes any width and an abbreviation
// exactly 3. An offset takes 1 ("Z"), 3 ("+hh"), 5 ("+hhmm") or 6 ("+hh:mm").
Mark markOf(const parser& p, Slot slot, size_t len) {
  switch (slot) {
    case kYear:
      return len == 4 ? Mark::kYear4 : len == 2 ? Mark::kYear2 : Mark::kBad;
    case kMonth:
      if (p.fullMonth) return Mark::kMonthFull;
      if (p.monthName) return len == 3 ? Mark::kMonthAbbr : Mark::kBad;
      return byWidth(len, Mark::kMonth2, Mark::kMonth1);
    case kDay:
      return byWidth(len, Mark::kDay2, Mark::kDay1);
    case kWeekday:
      return len == 3 ? Mark::kWeekday : Mark::kBad;
    case kHour:
      // A one-digit hour always gets the 12-hour mark, but its reading range stays within two
      // digits.
      return byWidth(len, p.hour12 ? Mark::kHour12Two : Mark::kHour24, Mark::kHour12One);
    case kMinute:
      return byWidth(len, Mark::kMinute2, Mark::kMinute1);
    case kSecond:
      return byWidth(len, Mark::kSecond2, Mark::kSecond1);
    case kFraction:
      return Mark::kFraction;
    case kAmPm:
      return len == 2 ? Mark::kAmPm : Mark::kBad;
    case kZone:
      return Mark::kZone;
    case kOffset:
      return (len == 1 || len == 3 || len == 5 || len == 6) ? Mark::kOffset : Mark::kBad;
    case kSlotCount:
      break;
  }
  return Mark::kBad;
}

// The defaults give year 0, January, day 1 at 00:00:00 for fields the layout lacks.
struct Clock {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  bool am = false, pm = false;
  bool hasOffset = false;
  int32_t offset = 0;
  // A view into the text being read, valid only while that text lives.
  std::string_view zone;
};

class Reader {
 public:
  Reader(const parser& p, std::string_view text, size_t pos) : p_(p), s_(text), pos_(pos) {}

  size_t pos() const { return pos_; }

  // Reads the field recorded as `slot` at the cursor; "" or the range problem
  // ("month" for "month out of range") or the slot name prefixed with '!'
  // when the text cannot be read as it.
  const char* Field(Slot slot, size_t len, Clock& c) {
    switch (markOf(p_, slot, len)) {
      case Mark::kYear4:
        return number(4, 4, c.year) ? "" : bad(slot);
      case Mark::kYear2:
        if (!number(2, 2, c.year)) return bad(slot);
        // For example, "68" becomes 2068 and "69" becomes 1969.
        c.year += c.year >= 69 ? 1900 : 2000;
        return "";
      case Mark::kMonth2:
      case Mark::kMonth1:
        // The minimum digit count comes from the recorded width and the maximum is always 2. A
        // wider read advances the text cursor past the pattern cursor, and the next literal then
        // fails.
        if (!number(len == 2 ? 2 : 1, 2, c.month)) return bad(slot);
        return c.month < 1 || c.month > 12 ? "month" : "";
      case Mark::kMonthAbbr:
        return name(kMonthNames, 3, c.month) ? "" : bad(slot);
      case Mark::kMonthFull:
        return name(kMonthNames, 0, c.month) ? "" : bad(slot);
      case Mark::kDay2:
      case Mark::kDay1:
        // Whether the day exists in its month is judged once the year is known.
        return number(len == 2 ? 2 : 1, 2, c.day) ? "" : bad(slot);
      case Mark::kWeekday: {
        int unused = 0;
        return name(kWeekdayNames, 3, unused) ? "" : bad(slot);
      }
      case Mark::kHour24:
        if (!number(1, 2, c.hour)) return bad(slot);
        return c.hour > 23 ? "hour" : "";
      case Mark::kHour12Two:
      case Mark::kHour12One:
        if (!number(len == 2 ? 2 : 1, 2, c.hour)) return bad(slot);
        // 12-hour hours accept 0 to 12; FinalRead shifts them after all fields are read.
        return c.hour > 12 ? "hour" : "";
      case Mark::kMinute2:
      case Mark::kMinute1:
        if (!number(len == 2 ? 2 : 1, 2, c.minute)) return bad(slot);
        return c.minute > 59 ? "minute" : "";
      case Mark::kSecond2:
      case Mark::kSecond1:
        if (!number(len == 2 ? 2 : 1, 2, c.second)) return bad(slot);
        return c.second > 59 ? "second" : "";
      case Mark::kFraction:
        return fraction(len, c.nanos) ? "" : bad(slot);
      case Mark::kAmPm:
        return amPm(c) ? "" : bad(slot);
      case Mark::kZone:
        return zone(c) ? "" : bad(slot);
      case Mark::kOffset:
        // Offsets return their own range messages, such as "time zone offset hour".
        return offset(len, c);
      case Mark::kBad:
        break;
    }
    return bad(slot);
  }

  // Matches one byte of the pattern.
  bool Literal(char want) {
    if (pos_ >= s_.size() || s_[pos_] != want) return false;
    ++pos_;
    return true;
  }

 private:
  static const char* bad(Slot slot) {
    // Indexed by the slot value, so the entries follow the Slot enumeration's order and number
    // kSlotCount.
    static constexpr const char* kBadNames[kSlotCount] = {"!year",   "!month",  "!day",   "!weekday",
                                                          "!hour",   "!minute", "!second", "!fraction of a second",
                                                          "!am/pm",  "!zone name", "!zone offset"};
    return kBadNames[slot];
  }

  // At least `min`, at most `max` digits, the most that are there.
  bool number(size_t min, size_t max, int& out) {
    size_t i = pos_;
    int v = 0;
    while (i < s_.size() && i - pos_ < max && isDigit(s_[i])) v = v * 10 + (s_[i++] - '0');
    // On failure the cursor stays where it was, so the error text starts at the field.
    if (i - pos_ < min) return false;
    pos_ = i;
    out = v;
    return true;
  }

  bool fraction(size_t digits, int32_t& nanos) {
    // Exactly `digits` digits must be present. ".5" recorded with width 1 gives 5, scaled by 10^8
    // to 500000000 ns.
    if (s_.size() - pos_ < digits) return false;
    int32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      char d = s_[pos_ + k];
      if (!isDigit(d)) return false;
      if (k < 9) v = v * 10 + (d - '0');  // below a nanosecond is cut off
    }
    for (size_t k = digits; k < 9; ++k) v *= 10;
    nanos = v;
    pos_ += digits;
    return true;
  }

  // One of `names` (lower case), letter case ignored; `prefix` letters of it
  // when not 0.  Sets the 1-based index.
  template <size_t N>
  bool name(const std::string_view (&names)[N], size_t prefix, int& index) {
    for (size_t k = 0; k < N; ++k) {
      std::string_view want = prefix ? names[k].substr(0, prefix) : names[k];
      // A name longer than the remaining text is skipped rather than read past the end.
      if (s_.size() - pos_ < want.size()) continue;
      bool same = true;
      for (size_t i = 0; i < want.size() && same; ++i) same = lower(s_[pos_ + i]) == want[i];
      if (same) {
        pos_ += want.size();
        index = static_cast<int>(k) + 1;
        return true;
      }
    }
    return false;
  }

  bool amPm(Clock& c) {
    // substr clamps at the end of the text, so one byte left makes a short window that fails.
    // Mixed case such as "Am" is refused.
    std::string_view w = s_.substr(pos_, 2);
    if (w == "AM" || w == "am") {
      c.am = true;
    } else if (w == "PM" || w == "pm") {
      c.pm = true;
    } else {
      return false;
    }
    pos_ += 2;
    return true;
  }

  bool zone(Clock& c) {
    size_t i = pos_;
    while (i < s_.size() && isUpper(s_[i])) ++i;
    // The whole upper-case run is measured, so a run of six or more letters is refused rather than
    // cut to five.
    if (i - pos_ < 3 || i - pos_ > 5) return false;
    c.zone = s_.substr(pos_, i - pos_);
    pos_ = i;
    return true;
  }

  const char* offset(size_t len, Clock& c) {
    std::string_view w = s_.substr(pos_, len);
    if (w.size() != len) return bad(kOffset);
    if (len == 1) {
      if (w[0] != 'Z') return bad(kOffset);
      c.hasOffset = true;
      c.offset = 0;
      ++pos_;
      return "";
    }
    if (w[0] != '+' && w[0] != '-') return bad(kOffset);
    // +hh, +hhmm, +hh:mm: the digit places of each form.
    size_t mi = len == 6 ? 4 : 3;
    if (len == 6 && w[3] != ':') return bad(kOffset);
    auto digit = [&](size_t i) { return isDigit(w[i]) ? w[i] - '0' : -1; };
    int h1 = digit(1), h2 = digit(2), m1 = len > 3 ? digit(mi) : 0, m2 = len > 3 ? digit(mi + 1) : 0;
    if (h1 < 0 || h2 < 0 || m1 < 0 || m2 < 0) return bad(kOffset);
    int hours = h1 * 10 + h2, minutes = m1 * 10 + m2;
    // Hours up to 24 are accepted.
    if (hours > 24) return "time zone offset hour";
    if (minutes > 59) return "time zone offset minute";
    c.hasOffset = true;
    c.offset = (w[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    pos_ += len;
    return "";
  }

  const parser& p_;
  std::string_view s_;
  size_t pos_;
};

Error parseError(std::string_view text, std::string_view message) {
  return Error("parsing time " + json::Quote(text) + std::string(message));
}

}  // namespace

// Counts days from 1970-01-01 in the proleptic Gregorian calendar. Moving January and February to
// the end of the previous year puts the leap day last in each year; (1970, 1, 1) gives 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Rounds down for negative years, so each era spans whole 400-year cycles of 146097 days.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1900 gives 28 days in February, 2000 and year 0 give 29. `month` must be 1 to 12 because it
  // indexes kDays.
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

Result<TimePoint> FinalRead(const parser& p) {
  std::string_view s = p.datestr;
  // A zero `extra` means the whole text is read; `skip` is clamped so `begin` never passes `end`.
  const size_t end = p.extra ? p.extra : s.size();
  const size_t begin = std::min(p.skip, end);
  const std::string_view text = s.substr(0, end);
  // Fields past `stray` are dropped from the pattern. Whatever the reader has not consumed before
  // `end` is later reported as extra text.
  const size_t patternEnd = p.stray ? std::min(p.stray, end) : end;
  // Error messages quote the text from `begin`, not the skipped prefix.
  const std::string_view shown = text.substr(begin);

  // The recorded fields in the order of the text.
  struct Item {
    Slot slot;
    Span span;
  };
  // An insertion sort by start position over at most kSlotCount entries. A width of 0 marks a
  // field that was never recorded.
  Item items[kSlotCount];
  size_t count = 0;
  for (int k = 0; k < kSlotCount; ++k) {
    const Span& f = p.fields[k];
    if (f.len == 0 || f.i < begin || f.i + f.len > patternEnd) continue;
    Item it{static_cast<Slot>(k), f};
    size_t at = count++;
    while (at > 0 && items[at - 1].span.i > it.span.i) {
      items[at] = items[at - 1];
      --at;
    }
    items[at] = it;
  }

  Reader r(p, text, begin);
  Clock c;
  size_t pat = begin;
  // Each pattern byte is matched against the byte under the reader's own cursor. A field read
  // wider than recorded has moved that cursor, so the next literal fails instead of being skipped.
  auto literals = [&](size_t upTo) -> Status {
    for (; pat < upTo; ++pat) {
      if (!r.Literal(s[pat])) {
        return Fail(parseError(shown, ": cannot parse " + json::Quote(text.substr(std::min(r.pos(), end))) + " as " +
                                          json::Quote(s.substr(pat, upTo - pat))));
      }
    }
    return Ok();
  };
  for (size_t k = 0; k < count; ++k) {
    if (auto st = literals(items[k].span.i); !st) return Fail(st.error());
    size_t at = r.pos();
    // An empty string means success, a leading '!' means unreadable text, and anything else names
    // the field that is out of range.
    std::string_view problem = r.Field(items[k].slot, items[k].span.len, c);
    if (!problem.empty() && problem[0] == '!') {
      return Fail(parseError(shown, ": cannot parse " + json::Quote(text.substr(at)) + " as " +
                                        std::string(problem.substr(1))));
    }
    if (!problem.empty()) return Fail(parseError(shown, ": " + std::string(problem) + " out of range"));
    // The pattern cursor jumps to the recorded end of the field, whatever width the reader
    // consumed.
    pat = items[k].span.i + items[k].span.len;
  }
  if (auto st = literals(patternEnd); !st) return Fail(st.error());
  if (r.pos() < end) return Fail(parseError(shown, ": extra text: " + json::Quote(text.substr(r.pos()))));

  // "3 PM" gives 15, "12 PM" stays 12 and "12 AM" gives 0.
  if (c.pm && c.hour < 12) {
    c.hour += 12;
  } else if (c.am && c.hour == 12) {
    c.hour = 0;
  }
  // The day is judged only now, when the year is known: 2023-02-29 fails and 2024-02-29 passes.
  // Numeric months were range-checked and name indices are always 1 to 12, so DaysIn gets a valid
  // month.
  if (c.day < 1 || c.day > DaysIn(c.month, c.year)) return Fail(parseError(shown, ": day out of range"));

  // Local wall-clock seconds; 1970-01-02 01:00:00 gives 86400 + 3600 = 90000.
  int64_t wall = DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  TimePoint t{wall, c.nanos, 0};
  if (c.hasOffset) {
    // An offset wins over a zone name written beside it (UTC+0100).
    t.offset_seconds = c.offset;
  } else if (!c.zone.empty() && c.zone != "UTC") {
    int32_t off = 0;
    if (LocalOffsetByName(c.zone, wall, off)) t.offset_seconds = off;
  }
  // Subtracting the offset turns wall time into the instant: a wall time of 19800 at +05:30 gives
  // Unix second 0.
  t.unix_seconds -= t.offset_seconds;
  return t;
}

}  // namespace pelk::date_parser
