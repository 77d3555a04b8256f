/*
 * Reads and writes JSON text for the Value tree, and also formats Values as readable plain text.
 * Parser walks the input once with a single offset: it dispatches on the next byte to a routine
 * per kind and recurses for arrays and objects, and its errors report that offset. Append writes a
 * Value recursively into one output string using helpers for strings, doubles, times and bytes,
 * and Marshal wraps it. DecodeUtf8 and AppendUtf8 are shared by parsing, string escaping and
 * Quote, while FormatV and FormatDoubleV give a separate readable rendering.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace pelk::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Howard Hinnant's civil-from-days.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Turns a count of days since 1970-01-01 into a year, a month from 1 to 12 and a day of the
  // month. Negative counts work too: day 0 gives 1970-01-01 and day -1 gives 1969-12-31.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

// Shortest round-trip digits of d in the given notation.
std::string ShortestDouble(double d, std::chars_format f) {
  // std::to_chars with no precision gives the shortest digits that read back to exactly d.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, f);
  return std::string(buf, r.ptr);
}

// The shortest fixed notation of the doubles that databases hand over most
// (12.5, 0.25, 1234), found without the general algorithm: the first k (up
// to 6) for which r = round(d * 10^k) divided by 10^k gives d back.  That
// division rounds once, as reading the text r/10^k would, so the text reads
// back to d; and with |r| below 2^50 the double's spacing is finer than
// 10^-k, so no other text with k or fewer decimals reads back to d: this is
// the shortest one.  False when there is none of that form (0 among them, so
// that -0 keeps its sign), and the general algorithm decides.
bool AppendShortFixed(std::string& out, double d) {
  static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  constexpr double kLimit = 1125899906842624.0;  // 2^50
  if (d == 0) return false;
  // Example 0.05: k=0 and k=1 round to 0 and 1, which don't give 0.05 back. At k=2, r=5 and n=1 <
  // k, so the output is "0.", one padding zero, then "5". For 12.5, k=1 already gives r=125 and
  // the output "12.5".
  for (int k = 0; k < 7; ++k) {
    double r = std::round(d * kPow10[k]);
    // Past this bound the reasoning above no longer holds, so the general algorithm takes over.
    if (std::fabs(r) >= kLimit) return false;
    if (r / kPow10[k] != d) continue;
    char buf[32];
    auto digits = static_cast<uint64_t>(std::fabs(r));
    char* end = std::to_chars(buf, buf + sizeof buf, digits).ptr;
    auto n = static_cast<int>(end - buf);
    // Digits come from |r|, so the sign is written only once, ahead of them.
    if (r < 0) out += '-';
    if (k == 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n > k) {
      out.append(buf, static_cast<size_t>(n - k));
      out += '.';
      out.append(buf + n - k, static_cast<size_t>(k));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(k - n), '0');
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  return false;
}

class Parser {
 public:
  // Holds only a view, so the text must outlive the parser.
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> Document() {
    SkipWs();
    auto v = ParseValue(0);
    if (!v) return v;
    SkipWs();
    // Any non-whitespace after the first value fails; e.g. "01" reads 0 and then stops at the "1".
    if (pos_ != s_.size()) return Err("invalid character after top-level value");
    return v;
  }

 private:
  // The offset is where reading stopped, which is inside or at the start of the failing token.
  tl::unexpected<Error> Err(std::string_view what) const {
    return Fail(fmt::format("invalid JSON at offset {}: {}", pos_, what));
  }

  void SkipWs() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Matches a whole keyword at pos_ and moves past it. "tru" fails here, while "trueX" passes here
  // and fails later on the trailing byte.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Result<Value> ParseValue(int depth) {
    // Each array or object level adds one, so input nested more than 512 levels deep is refused
    // before the recursion goes further.
    if (depth > 512) return Err("nesting too deep");
    if (pos_ >= s_.size()) return Err("unexpected end of input");
    char c = s_[pos_];
    switch (c) {
      case '{': return ParseObject(depth);
      case '[': return ParseArray(depth);
      case '"': {
        auto str = ParseString();
        if (!str) return tl::unexpected(str.error());
        return Value(std::move(*str));
      }
      case 't':
        if (Literal("true")) return Value(true);
        return Err("invalid literal");
      case 'f':
        if (Literal("false")) return Value(false);
        return Err("invalid literal");
      case 'n':
        if (Literal("null")) return Value();
        return Err("invalid literal");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
        return Err("invalid character");
    }
  }

  // Checks the number grammar by hand: an optional '-', then either a lone 0 or digits not
  // starting with 0, then an optional fraction and an optional exponent, each needing at least one
  // digit. Integers that fit int64 become ints. Fractions, exponents and out-of-range integers
  // such as 99999999999999999999 keep their exact text as a Decimal.
  Result<Value> ParseNumber() {
    size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') ++pos_;
    // A lone '-' at the end of the input is not a number.
    if (pos_ >= s_.size()) return Err("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    } else {
      return Err("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      size_t digits = pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (pos_ == digits) return Err("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t digits = pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (pos_ == digits) return Err("invalid number");
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (integral) {
      int64_t v;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value(v);
    }
    return Value(Decimal{std::string(text)});
  }

  // Called with pos_ on the opening quote. Raw control bytes are refused and ASCII is copied.
  // Other bytes must form a valid UTF-8 sequence, and each byte that does not is replaced by
  // U+FFFD.
  Result<std::string> ParseString() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return Err("unterminated string");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Err("control character in string");
      if (c == '\\') {
        if (++pos_ >= s_.size()) return Err("unterminated string");
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto cp = Hex4();
            if (!cp) return tl::unexpected(cp.error());
            char32_t r = *cp;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate must be followed by a low one; a lone half reads as U+FFFD.
              if (s_.substr(pos_, 2) == "\\u") {
                size_t save = pos_;
                pos_ += 2;
                auto lo = Hex4();
                if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
                } else {
                  // The following escape was not a low half, so the main loop reads it again as an
                  // escape of its own.
                  pos_ = save;
                  r = 0xFFFD;
                }
              } else {
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = 0xFFFD;
            }
            AppendUtf8(out, r);
            break;
          }
          default: return Err("invalid escape in string");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // Valid sequences are copied byte for byte, and DecodeUtf8 returns length 0 for anything
      // invalid.
      auto [cp, len] = DecodeUtf8(s_, pos_);
      if (len == 0) {
        AppendUtf8(out, 0xFFFD);
        ++pos_;
      } else {
        out.append(s_.substr(pos_, len));
        pos_ += len;
      }
    }
  }

  // Reads exactly four hex digits in either case, most significant first, so "00e9" gives 0xE9.
  Result<char32_t> Hex4() {
    if (pos_ + 4 > s_.size()) return Err("invalid unicode escape");
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else return Err("invalid unicode escape");
    }
    return v;
  }

  Result<Value> ParseArray(int depth) {
    ++pos_;
    List list;
    SkipWs();
    // An empty array is handled before the loop, because the loop requires a value before each ','
    // or ']' and so refuses "[1,]".
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Value(std::move(list));
    }
    while (true) {
      SkipWs();
      auto v = ParseValue(depth + 1);
      if (!v) return v;
      list.push_back(std::move(*v));
      SkipWs();
      if (pos_ >= s_.size()) return Err("unexpected end of input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Value(std::move(list));
      }
      return Err("expected ',' or ']'");
    }
  }

  Result<Value> ParseObject(int depth) {
    ++pos_;
    Map map;
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value(std::move(map));
    }
    while (true) {
      SkipWs();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Err("expected string key");
      auto key = ParseString();
      if (!key) return tl::unexpected(key.error());
      SkipWs();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Err("expected ':'");
      ++pos_;
      SkipWs();
      auto v = ParseValue(depth + 1);
      if (!v) return v;
      // A repeated key keeps the value seen last.
      map.insert_or_assign(std::move(*key), std::move(*v));
      SkipWs();
      if (pos_ >= s_.size()) return Err("unexpected end of input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Value(std::move(map));
      }
      return Err("expected ',' or '}'");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Decodes one sequence starting at s[i], and i must be in range. Returns the code point and its
// byte count, or length 0 for any of these: a lead byte that cannot start a sequence (C0 and C1
// included, since they could only start an overlong form), a truncated sequence, a bad
// continuation byte, an overlong 3- or 4-byte form, an encoded surrogate, or a value above
// 0x10FFFF.
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 and F0 leads need this check because the lead byte alone does not rule out overlong forms,
  // and F4 needs it to stop values above 0x10FFFF.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return {0, 0};
  }
  return {cp, len};
}

// Writes cp in one to four bytes depending on its size, e.g. U+00E9 becomes C3 A9. Callers in this
// file pass only values no greater than 0x10FFFF.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Per byte: 0 when it is written as it stands, 1 when it needs an escape only
// with HTML escaping on, 2 when it always needs an escape or starts a
// multi-byte sequence.  A table look-up per byte keeps the scan of the long
// plain runs that most text is made of tight.
struct PlainBytes {
  unsigned char kind[256];
  constexpr PlainBytes() : kind() {
    for (int c = 0; c < 256; ++c) kind[c] = (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') ? 2 : 0;
    kind[static_cast<unsigned char>('<')] = 1;
    kind[static_cast<unsigned char>('>')] = 1;
    kind[static_cast<unsigned char>('&')] = 1;
  }
};
// The constexpr constructor builds the table at compile time, so there is no start-up work.
constexpr PlainBytes kPlain;

}  // namespace

void AppendString(std::string& out, std::string_view s, bool html_escape) {
  // Runs of bytes that need no escape are copied at once.
  const unsigned char stop = html_escape ? 1 : 2;
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && kPlain.kind[static_cast<unsigned char>(s[j])] < stop) ++j;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    auto [cp, len] = DecodeUtf8(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are written as escapes; every other valid sequence is copied as it is.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

Status AppendDouble(std::string& out, double d) {
  // NaN and the infinities have no JSON form, so they fail, and the error names them as
  // FormatDoubleV writes them (e.g. +Inf).
  if (std::isnan(d) || std::isinf(d)) return Fail(fmt::format("json: unsupported value: {}", FormatDoubleV(d)));
  double a = std::fabs(d);
  // Magnitudes below 1e-6, or 1e21 and up, use exponent form, so 1e21 gives "1e+21". Zero,
  // including -0, goes to the fixed branch.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += ShortestDouble(d, std::chars_format::scientific);
  } else if (!AppendShortFixed(out, d)) {
    out += ShortestDouble(d, std::chars_format::fixed);
  }
  return Ok();
}

void AppendTime(std::string& out, const TimePoint& t) {
  // Fields are printed in the point's own offset, so the wall-clock time agrees with the suffix
  // written at the end.
  int64_t local = t.unix_seconds + t.offset_seconds;
  // Floor division: local = -1 gives days = -1 and secs = 86399, which prints as
  // 1969-12-31T23:59:59.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, secs / 3600,
                 (secs / 60) % 60, secs % 60);
  if (t.nanos > 0) {
    char frac[16];
    // Prints nine digits and cuts the trailing zeros, so 500000000 ns prints as ".5" and 1500 ns
    // as ".0000015".
    std::snprintf(frac, sizeof frac, "%09d", t.nanos);
    size_t n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    out += '.';
    out.append(frac, n);
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    // An offset of -19800 prints as "-05:30"; leftover seconds within a minute are not shown.
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
}

std::string FormatTime(const TimePoint& t) {
  std::string s;
  AppendTime(s, t);
  return s;
}

Status Append(std::string& out, const Value& v, EncodeOptions opts) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; return Ok();
    case Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; return Ok();
    case Value::Kind::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      return Ok();
    }
    case Value::Kind::kDouble: return AppendDouble(out, v.AsDouble());
    // Decimal and raw JSON text are written unchanged, so they must already be valid JSON.
    case Value::Kind::kDecimal: out += v.AsDecimal().text; return Ok();
    case Value::Kind::kString: AppendString(out, v.AsString(), opts.html_escape); return Ok();
    case Value::Kind::kBytes: {
      static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const std::string& b = v.AsBytes().data;
      out += '"';
      size_t i = 0;
      // Standard base64 with '=' padding: each full 3 bytes give 4 characters, and a tail of 1 or
      // 2 bytes gives 2 or 3 characters plus padding, so "Ma" gives "TWE=".
      for (; i + 2 < b.size(); i += 3) {
        uint32_t n = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8) | uint8_t(b[i + 2]);
        out += kB64[n >> 18];
        out += kB64[(n >> 12) & 63];
        out += kB64[(n >> 6) & 63];
        out += kB64[n & 63];
      }
      if (i + 1 == b.size()) {
        uint32_t n = uint8_t(b[i]) << 16;
        out += kB64[n >> 18];
        out += kB64[(n >> 12) & 63];
        out += "==";
      } else if (i + 2 == b.size()) {
        uint32_t n = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8);
        out += kB64[n >> 18];
        out += kB64[(n >> 12) & 63];
        out += kB64[(n >> 6) & 63];
        out += '=';
      }
      out += '"';
      return Ok();
    }
    case Value::Kind::kTime:
      out += '"';
      AppendTime(out, v.AsTime());
      out += '"';
      return Ok();
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        // The first failing element, such as a NaN double, ends the walk and leaves out partly
        // written; Marshal then drops that output.
        if (auto s = Append(out, e, opts); !s) return s;
      }
      out += ']';
      return Ok();
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, k, opts.html_escape);
        out += ':';
        if (auto s = Append(out, e, opts); !s) return s;
      }
      out += '}';
      return Ok();
    }
    case Value::Kind::kRawJson: out += v.AsRawJson().text; return Ok();
  }
  return Ok();
}

Result<std::string> Marshal(const Value& v, EncodeOptions opts) {
  std::string out;
  if (auto s = Append(out, v, opts); !s) return tl::unexpected(s.error());
  return out;
}

Result<Value> Parse(std::string_view text) { return Parser(text).Document(); }

// Builds the whole value only to check it, then discards the result.
bool Valid(std::string_view text) { return Parse(text).has_value(); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [cp, len] = DecodeUtf8(s, i);
    if (len == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xAD) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatDoubleV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Zero is handled here so that -0 keeps its sign.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The decimal exponent of the shortest digits decides the notation.
  std::string sci = ShortestDouble(d, std::chars_format::scientific);
  // The exponent is the number after 'e' in the scientific text. 0.00001 gives "1e-05", exponent
  // -5, so it stays scientific, while 0.0001 has exponent -4 and prints as "0.0001".
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 21) return sci;
  return ShortestDouble(d, std::chars_format::fixed);
}

// Readable text rather than JSON. Strings are unquoted, null prints as <nil> and bytes as decimal
// numbers like [1 2 255]. Lists are space-separated, and maps print as map[k:v k2:v2] in the map's
// iteration order.
std::string FormatV(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "<nil>";
    case Value::Kind::kBool: return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt: return std::to_string(v.AsInt());
    case Value::Kind::kDouble: return FormatDoubleV(v.AsDouble());
    case Value::Kind::kDecimal: return v.AsDecimal().text;
    case Value::Kind::kString: return v.AsString();
    case Value::Kind::kBytes: {
      std::string out = "[";
      for (size_t i = 0; i < v.AsBytes().data.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(static_cast<unsigned char>(v.AsBytes().data[i]));
      }
      return out + "]";
    }
    case Value::Kind::kTime: return FormatTime(v.AsTime());
    case Value::Kind::kList: {
      std::string out = "[";
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        out += FormatV(e);
      }
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + FormatV(e);
      }
      return out + "]";
    }
    case Value::Kind::kRawJson: return v.AsRawJson().text;
  }
  return "";
}

}  // namespace pelk::json
