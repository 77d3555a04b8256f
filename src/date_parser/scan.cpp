// The date and time scanners.
//
// The first character decides the family of layouts (digit: numeric date,
// letter: a date with names), and each separator met after the first run of
// digits or letters narrows it to one layout.  Every shape below records its
// fields and then hands over to the time scanner at the point where a time
// may begin.  A field followed by something its shape does not allow runs to
// the end of the text, so that the final read refuses it instead of silently
// reading a shorter date.
#include <charconv>
#include <string>

#include "date_parser/parser.h"
#include "json/json.h"

namespace pelk::date_parser {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool equalFold(std::string_view word, std::string_view lowerName) {
  if (word.size() != lowerName.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(word[i]) != lowerName[i]) return false;
  }
  return true;
}

constexpr std::string_view kFullMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                            "july",    "august",   "september", "october", "november", "december"};
constexpr std::string_view kWeekdays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

bool isFullMonth(std::string_view word) {
  for (auto m : kFullMonths) {
    if (equalFold(word, m)) return true;
  }
  return false;
}

bool isWeekday(std::string_view word) {
  for (auto d : kWeekdays) {
    if (equalFold(word, d)) return true;
  }
  return false;
}

// Where a time of day may begin after a date's last field.
enum TimeAfter : unsigned {
  kNoTime = 0,
  kSpace = 1,  // one or more spaces
  kLetterT = 2,
  kColon = 4,
  kComma = 8,  // a comma and optional spaces
};

constexpr std::string_view kYearChar = "\xE5\xB9\xB4";   // U+5E74
constexpr std::string_view kMonthChar = "\xE6\x9C\x88";  // U+6708
constexpr std::string_view kDayChar = "\xE6\x97\xA5";    // U+65E5

class Scanner {
 public:
  explicit Scanner(parser& p) : p_(p), s_(p.datestr), n_(s_.size()) {}

  Result<ScanEnd> Run() {
    if (n_ == 0) return notFound();
    if (isDigit(s_[0])) return numeric();
    if (isLetter(s_[0])) return alpha();
    return notFound();
  }

 private:
  char at(size_t i) const { return i < n_ ? s_[i] : '\0'; }
  bool digitAt(size_t i) const { return i < n_ && isDigit(s_[i]); }
  bool letterAt(size_t i) const { return i < n_ && isLetter(s_[i]); }
  bool textAt(size_t i, std::string_view lit) const { return i <= n_ && s_.substr(i).starts_with(lit); }
  size_t digitsEnd(size_t i) const {
    while (i < n_ && isDigit(s_[i])) ++i;
    return i;
  }
  size_t lettersEnd(size_t i) const {
    while (i < n_ && isLetter(s_[i])) ++i;
    return i;
  }
  size_t spacesEnd(size_t i) const {
    while (i < n_ && s_[i] == ' ') ++i;
    return i;
  }
  bool has(Slot slot) const { return p_.fields[slot].len != 0; }
  void set(Slot slot, size_t i, size_t end) { p_.fields[slot] = Span{i, end - i}; }
  void setMonthWord(size_t i, size_t end) {
    set(kMonth, i, end);
    p_.monthName = true;
    p_.fullMonth = end - i > 3 && isFullMonth(s_.substr(i, end - i));
  }

  Result<ScanEnd> done() const { return ScanEnd::kFields; }
  tl::unexpected<Error> notFound() const { return Fail(ErrNoFormat(s_)); }
  // The open field takes the rest of the text; the final read then refuses
  // whatever in it is not of its kind.
  Result<ScanEnd> toEnd(Slot slot, size_t i) {
    if (i >= n_) return notFound();
    set(slot, i, n_);
    return done();
  }
  Result<ScanEnd> again(std::string text) {
    p_.Rewrite(std::move(text));
    return ScanEnd::kAgain;
  }
  // The text without the `len` bytes at `i`.
  std::string without(size_t i, size_t len) const {
    std::string t(s_);
    t.erase(i, len);
    return t;
  }
  bool ordinalAt(size_t i) const {
    if (i + 1 >= n_ || letterAt(i + 2)) return false;
    char a = lower(s_[i]), b = lower(s_[i + 1]);
    return (a == 's' && b == 't') || (a == 'n' && b == 'd') || (a == 'r' && b == 'd') || (a == 't' && b == 'h');
  }

  // After a date's last field, which ended at `i` and began at `openStart`.
  Result<ScanEnd> next(size_t i, Slot open, size_t openStart, unsigned after) {
    if (i >= n_) return done();
    char c = s_[i];
    if (c == ' ' && (after & kSpace)) return time(spacesEnd(i), false);
    if (c == 'T' && (after & kLetterT)) return time(i + 1, true);
    if (c == ':' && (after & kColon)) return time(i + 1, true);
    if (c == ',' && (after & kComma)) return time(spacesEnd(i + 1), true);
    return toEnd(open, openStart);
  }

  // ---- Numeric dates.

  Result<ScanEnd> numeric() {
    size_t i = digitsEnd(0);
    p_.part1Len = i;
    if (i == n_) return digitsOnly();
    bool yearFirst = i == 4;
    switch (s_[i]) {
      case '-':
        if (yearFirst) return yearDash(i + 1);
        return dayDashMonth(i + 1);
      case '/':
        if (yearFirst) return yearMonthDay(i + 1, '/', kSpace | kColon, false);
        return slashFirst(i + 1);
      case '.':
        if (yearFirst) return yearMonthDay(i + 1, '.', kNoTime, false);
        return threeNumbers(i + 1, '.', kMonth, kDay, kNoTime);
      case ':':
        if (yearFirst) return yearMonthDay(i + 1, ':', kSpace, false);
        return threeNumbers(i + 1, ':', kMonth, kDay, kSpace);
      case ' ':
        if (i == 6) {  // yymmdd
          set(kYear, 0, 2);
          set(kMonth, 2, 4);
          set(kDay, 4, 6);
          return time(spacesEnd(i), false);
        }
        return dayMonthYear(0, false, kSpace | kComma);
      case ',':
        return notFound();
      default:
        break;
    }
    if (textAt(i, kYearChar)) return chinese(i);
    // Other characters after the first digits leave the text to be judged by
    // its length, as a digits-only text; the final read refuses what is not digits.
    return digitsOnly();
  }

  Result<ScanEnd> digitsOnly() {
    switch (n_) {
      case 19:
      case 16:
      case 13:
      case 10:
        return unixTime();
      case 14:
        set(kYear, 0, 4);
        set(kMonth, 4, 6);
        set(kDay, 6, 8);
        set(kHour, 8, 10);
        set(kMinute, 10, 12);
        set(kSecond, 12, 14);
        return done();
      case 8:
        set(kYear, 0, 4);
        set(kMonth, 4, 6);
        set(kDay, 6, 8);
        return done();
      case 4:
        set(kYear, 0, 4);
        return done();
      default:
        if (n_ < 4) return Fail("unrecognized format, too short " + std::string(s_));
        return notFound();
    }
  }

  Result<ScanEnd> unixTime() {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s_.data(), s_.data() + n_, v);
    if (ec != std::errc() || ptr != s_.data() + n_) return notFound();
    int64_t perSecond = n_ == 19 ? 1'000'000'000 : n_ == 16 ? 1'000'000 : n_ == 13 ? 1'000 : 1;
    int64_t secs = v / perSecond;
    auto nanos = static_cast<int32_t>((v % perSecond) * (1'000'000'000 / perSecond));
    p_.t = TimePoint{secs, nanos, LocalOffsetAt(secs)};
    return ScanEnd::kInstant;
  }

  // Y-M-D, Y-M, Y-Mon-D, with the year already read.
  Result<ScanEnd> yearDash(size_t j) {
    if (!letterAt(j)) return yearMonthDay(j, '-', kSpace | kLetterT, true);
    set(kYear, 0, 4);
    size_t w = lettersEnd(j);
    setMonthWord(j, w);
    if (at(w) != '-') return notFound();
    return toEnd(kDay, w + 1);
  }

  // Y?M?D with the separator `sep`, the year already read.
  Result<ScanEnd> yearMonthDay(size_t j, char sep, unsigned after, bool monthOnly) {
    set(kYear, 0, 4);
    size_t m = digitsEnd(j);
    if (m == j) return toEnd(kMonth, j);
    if (m == n_) {
      if (!monthOnly) return notFound();
      set(kMonth, j, m);
      return done();
    }
    if (s_[m] != sep) return toEnd(kMonth, j);
    set(kMonth, j, m);
    size_t d = digitsEnd(m + 1);
    if (d == m + 1) return toEnd(kDay, m + 1);
    set(kDay, m + 1, d);
    if (sep == '-' && (at(d) == '+' || at(d) == '-')) {
      size_t e = offsetEnd(d);
      set(kOffset, d, e);
      if (e < n_) p_.stray = e;
      return done();
    }
    return next(d, kDay, m + 1, after);
  }

  // First number, separator, second number, separator, year; the first
  // number (not a 4-digit year) is already read.
  Result<ScanEnd> threeNumbers(size_t j, char sep, Slot first, Slot second, unsigned after) {
    p_.ambiguousMD = true;
    set(first, 0, p_.part1Len);
    size_t b = digitsEnd(j);
    if (b == j || b == n_) return notFound();
    if (s_[b] != sep) return toEnd(second, j);
    set(second, j, b);
    size_t y = digitsEnd(b + 1);
    if (y == b + 1) return toEnd(kYear, b + 1);
    set(kYear, b + 1, y);
    return next(y, kYear, b + 1, after);
  }

  // M/D/Y, D/M/Y, D/Mon/Y.
  Result<ScanEnd> slashFirst(size_t j) {
    if (letterAt(j)) {
      if (p_.part1Len != 2) return notFound();
      set(kDay, 0, 2);
      size_t w = lettersEnd(j);
      setMonthWord(j, w);
      if (at(w) != '/') return notFound();
      size_t y = digitsEnd(w + 1);
      if (y == w + 1) return notFound();
      set(kYear, w + 1, y);
      return next(y, kYear, w + 1, kSpace | kColon);
    }
    if (!digitAt(j)) return notFound();
    if (p_.preferMonthFirst) return threeNumbers(j, '/', kMonth, kDay, kSpace);
    return threeNumbers(j, '/', kDay, kMonth, kSpace);
  }

  // D-Mon-Y, D-Mon-y.  Digits after the dash (12-05-2023) are no layout.
  Result<ScanEnd> dayDashMonth(size_t j) {
    if (!letterAt(j)) return notFound();
    set(kDay, 0, p_.part1Len);
    size_t w = lettersEnd(j);
    setMonthWord(j, w);
    if (at(w) != '-') return notFound();
    size_t y = digitsEnd(w + 1);
    if (y == w + 1) return notFound();
    set(kYear, w + 1, y);
    if (y - (w + 1) == 2) p_.ambiguousMD = true;
    return next(y, kYear, w + 1, kSpace);
  }

  // D Mon Y and D Month Y; with `dashes`, "-" may stand for the spaces.
  Result<ScanEnd> dayMonthYear(size_t j, bool dashes, unsigned after) {
    auto isSep = [&](size_t i) { return at(i) == ' ' || (dashes && at(i) == '-'); };
    auto pastSep = [&](size_t i) { return at(i) == ' ' ? spacesEnd(i) : i + 1; };
    size_t d = digitsEnd(j);
    if (d == j || !isSep(d)) return notFound();
    set(kDay, j, d);
    size_t k = pastSep(d);
    size_t w = lettersEnd(k);
    if (w - k < 3 || (w - k > 3 && !isFullMonth(s_.substr(k, w - k)))) return notFound();
    setMonthWord(k, w);
    if (!isSep(w)) return notFound();
    size_t y0 = pastSep(w);
    size_t y = digitsEnd(y0);
    if (y == y0) return notFound();
    set(kYear, y0, y);
    if (p_.fullMonth && !dashes) return toEnd(kYear, y0);  // a day, a full month name, a year: nothing else
    if (y - y0 == 2) p_.ambiguousMD = true;
    return next(y, kYear, y0, after);
  }

  // Y年M月D日, optionally followed by a space and hh:mm:ss.
  Result<ScanEnd> chinese(size_t i) {
    set(kYear, 0, i);
    size_t j = i + kYearChar.size();
    size_t m = digitsEnd(j);
    if (m - j != 2 || !textAt(m, kMonthChar)) return notFound();
    set(kMonth, j, m);
    size_t k = m + kMonthChar.size();
    size_t d = digitsEnd(k);
    if (d - k != 2 || !textAt(d, kDayChar)) return notFound();
    set(kDay, k, d);
    size_t e = d + kDayChar.size();
    if (e == n_) return done();
    bool clock = n_ - e == 9 && s_[e] == ' ' && s_[e + 3] == ':' && s_[e + 6] == ':';
    for (size_t x : {e + 1, e + 2, e + 4, e + 5, e + 7, e + 8}) clock = clock && digitAt(x);
    if (!clock) return notFound();
    set(kHour, e + 1, e + 3);
    set(kMinute, e + 4, e + 6);
    set(kSecond, e + 7, e + 9);
    return done();
  }

  // ---- Dates with names.

  Result<ScanEnd> alpha() {
    size_t w = lettersEnd(0);
    if (w == n_) return notFound();
    char c = s_[w];
    if (c == ',') {
      if (w == 3) {  // Wkd, D Mon Y
        set(kWeekday, 0, 3);
        return dayMonthYear(spacesEnd(4), true, kSpace);
      }
      // Weekday, D-Mon-y: the word, its comma and the space are dropped.
      if (at(w + 1) != ' ') return notFound();
      p_.skip = w + 2;
      return dayMonthYear(w + 2, true, kSpace);
    }
    if (c == '.') {
      if (w == 4) return again(without(3, 1));  // Sept. -> Sep.
      if (w != 3) return notFound();
      setMonthWord(0, 3);
      size_t j = spacesEnd(4);
      if (!digitAt(j)) return notFound();
      return monthDay(j);
    }
    if (c != ' ') return notFound();
    if (w == 3 && isWeekday(s_.substr(0, 3))) {
      p_.DropPrefix(4);
      return ScanEnd::kAgain;
    }
    if (w <= 3) {  // Mon D ...; the final read judges the abbreviation
      setMonthWord(0, w);
      size_t j = spacesEnd(w);
      if (!digitAt(j)) return notFound();
      return monthDay(j);
    }
    if (isFullMonth(s_.substr(0, w))) return fullMonthFirst(w);
    return notFound();
  }

  // Mon D, Mon D Y, Mon D, Y, Mon D, 'y, Mon D hh:mm ... Y; the day starts at j.
  Result<ScanEnd> monthDay(size_t j) {
    size_t d = digitsEnd(j);
    set(kDay, j, d);
    if (d == n_) return done();
    if (ordinalAt(d)) return again(without(d, 2));
    if (s_[d] == ',') {
      size_t k = spacesEnd(d + 1);
      if (at(k) == '\'') ++k;
      size_t y = digitsEnd(k);
      if (y == k) return notFound();
      set(kYear, k, y);
      return next(y, kYear, k, kSpace | kComma);
    }
    if (s_[d] != ' ') return toEnd(kDay, j);
    size_t k = spacesEnd(d);
    if (k == n_) return done();
    size_t word = s_.find(' ', k);
    if (s_.substr(k, word == std::string_view::npos ? n_ - k : word - k).find(':') != std::string_view::npos) {
      return time(k, true);
    }
    size_t y = digitsEnd(k);
    if (y == k) return notFound();
    set(kYear, k, y);
    return next(y, kYear, k, kSpace);
  }

  // Month D, Y and Month D Y, the full month name ending at w.
  Result<ScanEnd> fullMonthFirst(size_t w) {
    setMonthWord(0, w);
    size_t rest = n_ - w;
    size_t j = spacesEnd(w);
    if (!digitAt(j)) return notFound();
    size_t d = digitsEnd(j);
    set(kDay, j, d);
    if (d == n_) return notFound();
    if (ordinalAt(d)) return again(without(d, 2));
    size_t k;
    if (s_[d] == ',') {
      k = spacesEnd(d + 1);
    } else if (s_[d] == ' ') {
      k = spacesEnd(d);
    } else {
      return toEnd(kDay, j);
    }
    size_t y = digitsEnd(k);
    if (y == k) return notFound();
    if (rest < 10) return toEnd(kYear, k);  // too short to hold a time as well
    set(kYear, k, y);
    return next(y, kYear, k, kSpace | kComma);
  }

  // ---- The time scanner.

  // The end of a numeric offset starting with its sign at i: +hh, +hhmm,
  // +hh:mm, or whatever digits follow the sign (the final read judges them).
  size_t offsetEnd(size_t i) const {
    size_t d = digitsEnd(i + 1);
    if (d - (i + 1) == 2 && at(d) == ':' && digitAt(d + 1)) return digitsEnd(d + 1);
    return d;
  }

  bool amPmAt(size_t i) const {
    if (i + 1 >= n_ || letterAt(i + 2)) return false;
    std::string_view w = s_.substr(i, 2);
    return w == "am" || w == "pm" || w == "AM" || w == "PM";
  }

  // The time of day starting at i; `required`: the date's layout promised one.
  Result<ScanEnd> time(size_t i, bool required) {
    if (i >= n_) return required ? notFound() : done();
    if (lower(s_[i]) == 'a' && lower(at(i + 1)) == 't' && at(i + 2) == ' ') i = spacesEnd(i + 2);
    if (!digitAt(i)) return notFound();
    size_t pos = digitsEnd(i);
    set(kHour, i, pos);
    bool bareClock = false;  // nothing after the minutes or seconds yet
    if (at(pos) == ':') {
      size_t m = digitsEnd(pos + 1);
      if (m == pos + 1) return toEnd(kMinute, pos + 1);
      set(kMinute, pos + 1, m);
      pos = m;
      bareClock = true;
      if (at(pos) == ':' && digitAt(pos + 1)) {
        size_t sec = digitsEnd(pos + 1);
        set(kSecond, pos + 1, sec);
        pos = sec;
        char c = at(pos);
        if ((c == '.' || c == ',' || c == ':') && digitAt(pos + 1)) {
          if (c != '.') {
            // A comma or a third colon before the fraction means a period.
            p_.Writable()[pos] = '.';
            s_ = p_.datestr;
          }
          size_t f = digitsEnd(pos + 1);
          set(kFraction, pos + 1, f);
          pos = f;
          bareClock = false;
        }
      }
    } else if (!amPmAt(pos)) {
      return notFound();
    }
    if (amPmAt(pos)) {
      set(kAmPm, pos, pos + 2);
      pos += 2;
      bareClock = false;
    }
    if (at(pos) == 'Z') {
      set(kOffset, pos, pos + 1);
      ++pos;
    } else if (at(pos) == '+' || at(pos) == '-') {
      size_t e = offsetEnd(pos);
      size_t digits = e - pos - 1;
      bool colon = s_.substr(pos, e - pos).find(':') != std::string_view::npos;
      if (bareClock && e == n_ && !colon && (digits == 0 || digits == 1 || digits == 3)) {
        return Fail("TZ offset not recognized " + json::Quote(s_) + " near " + json::Quote(s_.substr(pos)) +
                    " (must be 2 or 4 digits optional colon)");
      }
      set(kOffset, pos, e);
      pos = e;
    }
    return timeTail(pos);
  }

  // After the clock: space-separated AM/PM, offset, zone name, year, and the
  // notes that are dropped (text in parentheses, a second offset, m=...).
  Result<ScanEnd> timeTail(size_t pos) {
    while (pos < n_ && s_[pos] == ' ') {
      size_t k = spacesEnd(pos);
      if (k == n_) return done();
      char c = s_[k];
      bool zoned = has(kZone) || has(kOffset);
      if (c == '+' || c == '-') {
        if (has(kOffset)) {
          p_.extra = pos;
          return done();
        }
        size_t e = offsetEnd(k);
        set(kOffset, k, e);
        pos = e;
      } else if (zoned && (c == '(' || (c == 'm' && at(k + 1) == '='))) {
        p_.extra = pos;
        return done();
      } else if (isLetter(c)) {
        size_t w = lettersEnd(k);
        std::string_view word = s_.substr(k, w - k);
        if ((word == "AM" || word == "PM") && !has(kAmPm) && !zoned) {
          set(kAmPm, k, w);
          p_.hour12 = p_.fields[kHour].len == 2;
        } else if (!has(kZone)) {
          set(kZone, k, w);
          if ((at(w) == '+' || at(w) == '-') && !has(kOffset)) {
            size_t e = offsetEnd(w);
            set(kOffset, w, e);
            w = e;
          }
        } else {
          break;
        }
        pos = w;
      } else if (isDigit(c) && !has(kYear)) {
        pos = digitsEnd(k);
        set(kYear, k, pos);
      } else {
        break;
      }
    }
    if (pos < n_) p_.stray = pos;
    return done();
  }

  parser& p_;
  std::string_view s_;
  size_t n_;
};

}  // namespace

Error ErrNoFormat(std::string_view text) { return Error("Could not find format for " + json::Quote(text)); }

Result<ScanEnd> Scan(parser& p) { return Scanner(p).Run(); }

}  // namespace pelk::date_parser
