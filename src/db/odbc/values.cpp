// Values between `Value` and ODBC: parameter buffers, column reads, text.

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "db/odbc/internal.h"
#include "json/json.h"

namespace pelk::db::odbc {
namespace {

// Longest texts and byte strings that still bind as the driver's short
// kinds; longer ones bind as long kinds (nvarchar(max), varbinary(max)).
constexpr size_t kShortTextUnits = 4000;
constexpr size_t kShortBytes = 8000;
// Default buffer size, in UTF-16 code units, of a text output bind whose `size` is 0 or less.
// paramSet::convert uses it for OutKind::kText.
constexpr int64_t kDefaultTextOut = 4000;
// Default size of a CLOB output bind (in UTF-16 units) or a BLOB output bind (in bytes) that has
// no size of its own: 1 << 20 = 1 048 576.
constexpr int64_t kDefaultLongOut = 1 << 20;
// Long column reads start with pieces of kFirstPiece bytes and double them
// up to kLastPiece: some drivers convert the whole rest of a value for every
// piece, so many small pieces would cost time quadratic in its length.
constexpr size_t kFirstPiece = 64 * 1024;
constexpr size_t kLastPiece = 1024 * 1024;

// Makes `data` exactly sizeof(T) bytes long. Its size is later passed to SQLBindParameter as the
// buffer length, so no extra bytes may be left over.
template <typename T>
void store(std::string& data, const T& v) {
  data.resize(sizeof(T));
  std::memcpy(data.data(), &v, sizeof(T));
}

// Precondition: `data` holds at least sizeof(T) bytes. Outputs calls this only on buffers that
// convert filled with store() for the same output kind.
template <typename T>
T load(const std::string& data) {
  T v{};
  std::memcpy(&v, data.data(), sizeof(T));
  return v;
}

// `data` ends up holding UTF-16 code units in native byte order, two bytes each. An invalid UTF-8
// byte arrives as U+FFFD, through toUtf16.
void storeText(std::string& data, std::string_view utf8) {
  std::u16string w = toUtf16(utf8);
  data.assign(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(char16_t));
}

// `bytes` is halved and rounded down, so an odd trailing byte is dropped.
std::u16string_view asUtf16(const std::string& data, size_t bytes) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(data.data()), bytes / sizeof(char16_t));
}

// The wall-clock time of `t` in its own offset.
SQL_TIMESTAMP_STRUCT toTimestamp(const TimePoint& t) {
  using namespace std::chrono;
  // Local seconds since the epoch. For example, unix_seconds 0 with offset 3600 gives wall 3600,
  // which is 1970-01-01 01:00:00.
  const int64_t wall = t.unix_seconds + t.offset_seconds;
  // Floor division, so that times before the epoch fall on the previous day. Wall -1 gives day -1
  // (1969-12-31), and then secs = -1 + 86400 = 86399, which is 23:59:59.
  const sys_days day{days{static_cast<int>(std::floor(static_cast<double>(wall) / 86400.0))}};
  int64_t secs = wall - static_cast<int64_t>(day.time_since_epoch().count()) * 86400;
  const year_month_day ymd{day};
  SQL_TIMESTAMP_STRUCT ts{};
  ts.year = static_cast<SQLSMALLINT>(static_cast<int>(ymd.year()));
  ts.month = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.month()));
  ts.day = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.day()));
  ts.hour = static_cast<SQLUSMALLINT>(secs / 3600);
  ts.minute = static_cast<SQLUSMALLINT>(secs / 60 % 60);
  ts.second = static_cast<SQLUSMALLINT>(secs % 60);
  // The ODBC timestamp fraction is in nanoseconds, the same unit as TimePoint::nanos.
  ts.fraction = static_cast<SQLUINTEGER>(t.nanos);
  return ts;
}

// A wall-clock time read from the database, taken as UTC.
Result<TimePoint> fromParts(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                            unsigned fraction) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // A second of 60 is allowed so that a leap second is accepted. Every other field must be in
  // range, or the value fails with its text.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60 || fraction > 999'999'999) {
    return Fail(
        fmt::format("invalid date {:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute, second));
  }
  TimePoint t;
  // No offset is set here; the parts count as UTC seconds from the epoch.
  t.unix_seconds =
      static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
  t.nanos = static_cast<int32_t>(fraction);
  return t;
}

// Precision and scale of a plain decimal text such as "-12.500".
std::pair<SQLULEN, SQLSMALLINT> decimalShape(std::string_view text) {
  // With no '.', `dot` is npos and `whole` is the entire text.
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  size_t int_digits = 0;
  bool leading = true;
  for (char c : whole) {
    // The sign and any other non-digit are skipped, and leading zeros add no precision. "-12.500"
    // gives 2 integer digits and scale 3, so precision 5. "0.05" gives precision 2 and scale 2.
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++int_digits;
  }
  SQLSMALLINT scale = dot == std::string_view::npos ? 0 : static_cast<SQLSMALLINT>(text.size() - dot - 1);
  // At least 1: "0" has no counted digits, yet it still declares precision 1.
  SQLULEN precision = std::max<SQLULEN>(int_digits + scale, 1);
  return {precision, scale};
}

// The most digits an exact numeric parameter holds on SQL Server and Oracle.
constexpr SQLULEN kMaxPrecision = 38;

// A number's text without an exponent ("1.5e3" is "1500", "-2E-3" is
// "-0.002"), or nothing when it is not a number or needs more digits than an
// exact numeric parameter holds.
std::optional<std::string> plainDecimal(std::string_view text) {
  std::string_view t = text;
  const bool negative = !t.empty() && t.front() == '-';
  if (negative) t.remove_prefix(1);
  std::string digits;
  int64_t point = -1;  // digits before the decimal point
  size_t i = 0;
  // Reads digits and at most one point. A second point fails the whole text (see below).
  for (; i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.'); ++i) {
    if (t[i] == '.') {
      if (point >= 0) return std::nullopt;
      point = static_cast<int64_t>(digits.size());
    } else {
      digits += t[i];
    }
  }
  // Text with no digit at all, such as "", "-" or ".", is not a number.
  if (digits.empty()) return std::nullopt;
  // Without a point, every digit is in the whole part.
  if (point < 0) point = static_cast<int64_t>(digits.size());
  // Trace of "-2E-3": digits "2", point 1; the exponent -3 makes point -2. The result is "0." plus
  // two zeros plus "2", which is "-0.002".
  if (i < t.size()) {
    if (t[i] != 'e' && t[i] != 'E') return std::nullopt;
    int64_t exp = 0;
    std::string_view e = t.substr(i + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), exp);
    // A missing, malformed or partly read exponent fails. So does one beyond ±1000, which keeps
    // `point` small.
    if (e.empty() || ec != std::errc() || end != e.data() + e.size() || exp > 1000 || exp < -1000) return std::nullopt;
    point += exp;
  }
  // Leading zeros of the whole part and trailing zeros of the fraction carry
  // no digit of the value.
  while (!digits.empty() && digits.front() == '0' && point > 0) {
    digits.erase(0, 1);
    --point;
  }
  while (!digits.empty() && digits.back() == '0' && static_cast<int64_t>(digits.size()) > point) digits.pop_back();
  std::string out = negative ? "-" : "";
  // A value below 1 gets "0." and -point zeros before its digits. All-zero input ends with no
  // digits and is written as "0", which also drops a "-" sign.
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    if (digits.empty()) out = "0";
  } else if (static_cast<int64_t>(digits.size()) <= point) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  // More than 38 significant digits cannot be sent as an exact numeric parameter, so the caller
  // takes another path.
  if (decimalShape(out).first > kMaxPrecision) return std::nullopt;
  return out;
}

// The text of a number value as an exact decimal: integers and doubles in
// their shortest form, decimals as written.
std::optional<std::string> numberText(const Value& v) {
  // Decimal text goes through plainDecimal and integers through to_string. A double is first
  // formatted by json::FormatV. NaN, infinities and non-number kinds give nothing.
  if (v.IsDecimal()) return plainDecimal(v.AsDecimal().text);
  if (v.IsInt()) return std::to_string(v.AsInt());
  if (v.IsDouble() && std::isfinite(v.AsDouble())) return plainDecimal(json::FormatV(v));
  return std::nullopt;
}

// Fills the ODBC description of one input parameter. Fixed-size kinds `break` to the end, where
// `ind` becomes the size of the stored value. Variable-length kinds and NULL set `ind` themselves
// and return early.
Status convertInput(const Value& v, TextAs text_as, SQLSMALLINT& c_type, SQLSMALLINT& sql_type, SQLULEN& size,
                    SQLSMALLINT& digits, std::string& data, SQLLEN& ind) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      c_type = SQL_C_CHAR;
      sql_type = SQL_VARCHAR;
      size = 1;
      // Returns before the final step, so `ind` stays SQL_NULL_DATA and `data` is never read.
      ind = SQL_NULL_DATA;
      return Ok();
    case Value::Kind::kBool:
      c_type = SQL_C_BIT;
      sql_type = SQL_BIT;
      store<unsigned char>(data, v.AsBool() ? 1 : 0);
      break;
    case Value::Kind::kInt:
      c_type = SQL_C_SBIGINT;
      sql_type = SQL_BIGINT;
      store<SQLBIGINT>(data, v.AsInt());
      break;
    case Value::Kind::kDouble:
      c_type = SQL_C_DOUBLE;
      sql_type = SQL_DOUBLE;
      store<double>(data, v.AsDouble());
      break;
    case Value::Kind::kDecimal: {
      // As text with the type's precision and scale, so that the server
      // receives every digit; only a number beyond the 38 digits of an exact
      // numeric parameter goes as the nearest double.
      std::optional<std::string> text = plainDecimal(v.AsDecimal().text);
      if (!text) {
        c_type = SQL_C_DOUBLE;
        sql_type = SQL_DOUBLE;
        store<double>(data, v.ToDouble());
        break;
      }
      c_type = SQL_C_CHAR;
      sql_type = SQL_NUMERIC;
      // Precision and scale of the normalised text: "-12.500" is sent as "-12.5", with size 3 and
      // digits 1.
      std::tie(size, digits) = decimalShape(*text);
      data = std::move(*text);
      ind = static_cast<SQLLEN>(data.size());
      return Ok();
    }
    case Value::Kind::kString:
    case Value::Kind::kRawJson:
    case Value::Kind::kList:
    case Value::Kind::kMap: {
      if (v.IsString()) {
        storeText(data, v.AsString());
      } else if (v.IsRawJson()) {
        storeText(data, v.AsRawJson().text);
      } else {
        Result<std::string> text = json::Marshal(v);
        if (!text) return Fail(text.error());
        storeText(data, *text);
      }
      // Counted in UTF-16 code units, so a character outside the BMP counts as two, as in
      // Utf16Units.
      const size_t units = data.size() / sizeof(char16_t);
      const bool shorter = units <= kShortTextUnits;
      // The characters travel as UTF-16 either way; the SQL type tells the
      // driver which kind of text the server is to see.
      c_type = SQL_C_WCHAR;
      if (text_as == TextAs::kDatabase) {
        sql_type = shorter ? SQL_VARCHAR : SQL_LONGVARCHAR;
      } else {
        sql_type = shorter ? SQL_WVARCHAR : SQL_WLONGVARCHAR;
      }
      // An empty string still declares a column size of 1.
      size = std::max<size_t>(units, 1);
      ind = static_cast<SQLLEN>(data.size());
      return Ok();
    }
    case Value::Kind::kBytes:
      data = v.AsBytes().data;
      c_type = SQL_C_BINARY;
      sql_type = data.size() <= kShortBytes ? SQL_VARBINARY : SQL_LONGVARBINARY;
      size = std::max<size_t>(data.size(), 1);
      ind = static_cast<SQLLEN>(data.size());
      return Ok();
    case Value::Kind::kTime: {
      const TimePoint& t = v.AsTime();
      c_type = SQL_C_TYPE_TIMESTAMP;
      sql_type = SQL_TYPE_TIMESTAMP;
      // Only as many fractional digits as the value has, so that servers
      // with coarser time types take it.
      digits = t.nanos == 0 ? 0 : t.nanos % 1000 != 0 ? 9 : t.nanos % 1'000'000 != 0 ? 6 : 3;
      // "YYYY-MM-DD hh:mm:ss" is 19 characters, plus a point and the fraction digits; 3 digits
      // make it 23.
      size = 19 + (digits > 0 ? 1 + digits : 0);
      // The wall-clock time in the value's own offset is sent; the offset itself is not.
      store(data, toTimestamp(t));
      break;
    }
  }
  ind = static_cast<SQLLEN>(data.size());
  return Ok();
}

}  // namespace

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  // A UTF-8 text never has more code points than bytes, so s.size() code units is always enough
  // room.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = json::DecodeUtf8(s, i);
    if (len == 0) {
      // An invalid byte becomes U+FFFD and uses up just that one byte, and decoding resumes at the
      // next.
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    // Surrogate pair, e.g. U+1F600: minus 0x10000 gives 0xF600, so the units are 0xD83D (0xD800 +
    // 0x3D) and 0xDE00 (0xDC00 + 0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string toUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate followed by a low one joins back into a single code point: 0xD83D and
    // 0xDE00 give 0x1F600. `++i` consumes the low unit.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate
    }
    json::AppendUtf8(out, cp);
  }
  return out;
}

// Input-only binds go to convertInput. Output and in/out binds get a buffer sized for the largest
// result they may hold, since the driver writes the result into that same buffer.
Status paramSet::convert(param& p, const odbc::Bind& b) {
  if (b.out == OutKind::kNone) {
    return convertInput(b.value, b.text_as, p.c_type, p.sql_type, p.column_size, p.digits, p.data, p.ind);
  }
  p.io = b.in_out ? SQL_PARAM_INPUT_OUTPUT : SQL_PARAM_OUTPUT;
  p.out = b.out;
  // Only an in/out bind with a non-null value sends input. Otherwise `ind` is SQL_NULL_DATA, and
  // the buffer is there only to receive output.
  const bool has_in = b.in_out && !b.value.IsNull();
  p.ind = has_in ? 0 : SQL_NULL_DATA;
  switch (b.out) {
    case OutKind::kNumber: {
      p.c_type = SQL_C_DOUBLE;
      p.sql_type = SQL_DOUBLE;
      double d = 0;
      if (has_in && !b.value.IsNumber()) return Fail("an in/out number bind takes a number");
      if (has_in) d = b.value.ToDouble();
      store(p.data, d);
      break;
    }
    case OutKind::kText:
    case OutKind::kClob: {
      // The bind's own size, or else 4000 units for text and 1 048 576 for a CLOB.
      const int64_t units = b.size > 0 ? b.size : b.out == OutKind::kText ? kDefaultTextOut : kDefaultLongOut;
      const bool national = b.text_as == TextAs::kNational;
      p.c_type = SQL_C_WCHAR;
      if (b.out == OutKind::kText) {
        p.sql_type = national ? SQL_WVARCHAR : SQL_VARCHAR;
      } else {
        p.sql_type = national ? SQL_WLONGVARCHAR : SQL_LONGVARCHAR;
      }
      p.column_size = static_cast<SQLULEN>(units);
      std::string in;
      if (has_in) {
        if (!b.value.IsString()) return Fail("an in/out text bind takes a string");
        storeText(in, b.value.AsString());
        // The limit is two bytes per unit, so a 4000-unit buffer takes at most 8000 bytes of
        // UTF-16 input.
        if (in.size() > static_cast<size_t>(units) * 2) return Fail("in/out text is longer than its buffer");
        p.ind = static_cast<SQLLEN>(in.size());
      }
      // One extra code unit leaves room for the terminator the driver writes. Outputs subtracts
      // those 2 bytes when it checks fit: 4000 units give 8002 bytes.
      p.data.assign(static_cast<size_t>(units + 1) * sizeof(char16_t), '\0');
      std::memcpy(p.data.data(), in.data(), in.size());
      break;
    }
    case OutKind::kBlob: {
      // Bytes get no terminator, so the buffer is exactly `bytes` long.
      const int64_t bytes = b.size > 0 ? b.size : kDefaultLongOut;
      p.c_type = SQL_C_BINARY;
      p.sql_type = SQL_LONGVARBINARY;
      p.column_size = static_cast<SQLULEN>(bytes);
      if (has_in && !b.value.IsBytes()) return Fail("an in/out blob bind takes bytes");
      const std::string& in = has_in ? b.value.AsBytes().data : std::string();
      if (in.size() > static_cast<size_t>(bytes)) return Fail("in/out bytes are longer than their buffer");
      p.data.assign(static_cast<size_t>(bytes), '\0');
      std::memcpy(p.data.data(), in.data(), in.size());
      if (has_in) p.ind = static_cast<SQLLEN>(in.size());
      break;
    }
    case OutKind::kTime: {
      p.c_type = SQL_C_TYPE_TIMESTAMP;
      p.sql_type = SQL_TYPE_TIMESTAMP;
      // 29 = 19 + a point + 9 fractional digits, the same formula convertInput uses for nanosecond
      // precision.
      p.column_size = 29;
      p.digits = 9;
      if (has_in && !b.value.IsTime()) return Fail("an in/out time bind takes a time");
      store(p.data, has_in ? toTimestamp(b.value.AsTime()) : SQL_TIMESTAMP_STRUCT{});
      break;
    }
    case OutKind::kDecimal: {
      p.c_type = SQL_C_CHAR;
      p.sql_type = SQL_NUMERIC;
      // The scale is known only from an input value; otherwise `digits` keeps whatever the param
      // already held.
      p.column_size = kMaxPrecision;
      std::string in;
      if (has_in) {
        std::optional<std::string> text = numberText(b.value);
        if (!text) return Fail("an in/out decimal bind takes a number of at most 38 digits");
        in = std::move(*text);
        p.digits = decimalShape(in).second;
        p.ind = static_cast<SQLLEN>(in.size());
      }
      // Room for 38 digits, a sign, a point and an exponent.
      p.data.assign(std::max<size_t>(in.size(), 64) + 1, '\0');
      std::memcpy(p.data.data(), in.data(), in.size());
      break;
    }
    case OutKind::kNone: break;
  }
  return Ok();
}

Status paramSet::Attach(SQLHSTMT stmt, const std::vector<odbc::Bind>& binds, const std::vector<size_t>& order) {
  // Clearing first means the param vector holds only this call's parameters.
  params_.clear();
  // Every buffer is in place before the first is bound: the driver keeps
  // their addresses until the statement has run.
  params_.resize(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    // `order[k]` is the bind that fills placeholder k. Each entry must be a valid index into
    // `binds`.
    params_[k].bind_index = order[k];
    // Every conversion runs before any SQLBindParameter call, so a failing value returns before
    // the statement has anything bound.
    if (Status st = convert(params_[k], binds[order[k]]); !st) {
      return Fail(Error::Wrap(fmt::format("bind parameter {}", k + 1), st.error()));
    }
  }
  // From here the driver holds pointers to each p.data buffer and each p.ind. Neither params_ nor
  // any buffer may be resized until the statement has run and Outputs has read them.
  for (size_t k = 0; k < params_.size(); ++k) {
    param& p = params_[k];
    // ODBC parameter numbers start at 1. The buffer length is the full data size, and the driver
    // writes the output length into p.ind.
    SQLRETURN rc = SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(k + 1), p.io, p.c_type, p.sql_type, p.column_size,
                                    p.digits, p.data.data(), static_cast<SQLLEN>(p.data.size()), &p.ind);
    if (!SQL_SUCCEEDED(rc)) {
      return Fail(diagError(fmt::format("bind parameter {}", k + 1), readDiagnostics(SQL_HANDLE_STMT, stmt, rc)));
    }
  }
  return Ok();
}

Result<std::vector<Value>> paramSet::Outputs() const {
  std::vector<std::pair<size_t, Value>> found;
  for (const param& p : params_) {
    // Input-only parameters yield no value. The result holds one entry per output parameter.
    if (p.out == OutKind::kNone) continue;
    Value v;
    if (p.ind != SQL_NULL_DATA) {
      // Text buffers end in a terminator that the value cannot use. A value fits only if its
      // length is known, not negative, and leaves room for that terminator.
      const size_t terminator = p.c_type == SQL_C_WCHAR ? 2 : p.c_type == SQL_C_CHAR ? 1 : 0;
      const bool fits =
          p.ind != SQL_NO_TOTAL && p.ind >= 0 && static_cast<size_t>(p.ind) <= p.data.size() - terminator;
      switch (p.out) {
        case OutKind::kNumber: v = load<double>(p.data); break;
        case OutKind::kText:
        case OutKind::kClob:
          if (!fits) return Fail(fmt::format("output text is longer than its buffer of {} characters", p.column_size));
          // `ind` counts bytes; asUtf16 turns it into code units.
          v = toUtf8(asUtf16(p.data, static_cast<size_t>(p.ind)));
          break;
        case OutKind::kBlob:
          if (!fits) return Fail(fmt::format("output bytes are longer than their buffer of {} bytes", p.column_size));
          v = Bytes{p.data.substr(0, static_cast<size_t>(p.ind))};
          break;
        case OutKind::kDecimal:
          if (!fits) return Fail("output number is longer than its buffer");
          v = Decimal{p.data.substr(0, static_cast<size_t>(p.ind))};
          break;
        case OutKind::kTime: {
          auto ts = load<SQL_TIMESTAMP_STRUCT>(p.data);
          Result<TimePoint> t = fromParts(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, ts.fraction);
          if (!t) return Fail(t.error());
          v = *t;
          break;
        }
        case OutKind::kNone: break;
      }
    }
    found.emplace_back(p.bind_index, std::move(v));
  }
  // Results come back in the order of their bind indexes, not of their placeholders. The stable
  // sort keeps placeholder order for equal indexes.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Value> out;
  out.reserve(found.size());
  for (auto& [idx, v] : found) out.push_back(std::move(v));
  return out;
}

// Chooses how a column is read from its SQL type. Every type not listed, including all character
// types, is read as text.
readAs readPlan(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_BIT: return readAs::kBool;
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: return readAs::kInt;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: return readAs::kDouble;
    case SQL_DECIMAL:
    case SQL_NUMERIC: return readAs::kDecimal;
    case SQL_TYPE_DATE:
    case SQL_DATE: return readAs::kDate;
    case SQL_TYPE_TIME:
    case SQL_TIME:
    // kSqlSsTime2 is read as a time of day, like SQL_TYPE_TIME.
    case kSqlSsTime2: return readAs::kTime;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return readAs::kTimestamp;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return readAs::kBytes;
    default: return readAs::kText;
  }
}

namespace {

// Reads a value of variable length piece by piece into `out`; false when it
// is NULL.  `terminator` is the size of the terminating character the driver
// writes after each piece of text (none after bytes).
Result<bool> readPieces(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT c_type, size_t terminator, std::string& scratch,
                        std::string& out, bool* link_failed) {
  // Piece sizes run 64 KiB, 128 KiB, 256 KiB, 512 KiB, then 1 MiB each. `scratch` only grows and
  // is reused from call to call.
  size_t piece = kFirstPiece;
  for (;; piece = std::min(piece * 2, kLastPiece)) {
    if (scratch.size() < piece) scratch.resize(piece);
    // The last `terminator` bytes of each piece hold the driver's terminator, not data.
    const size_t room = piece - terminator;
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(stmt, col, c_type, scratch.data(), static_cast<SQLLEN>(piece), &ind);
    // SQL_NO_DATA means the previous piece ended the value. On the first call it gives an empty
    // value, not NULL.
    if (rc == SQL_NO_DATA) return true;
    if (!SQL_SUCCEEDED(rc)) {
      diagnostics d = readDiagnostics(SQL_HANDLE_STMT, stmt, rc);
      *link_failed = *link_failed || d.link_failed;
      return Fail(diagError(fmt::format("read column {}", col), d));
    }
    if (ind == SQL_NULL_DATA) return false;
    // With a known total length, `out` is reserved once on the first piece.
    if (out.empty() && ind > 0) out.reserve(static_cast<size_t>(ind));
    // Example: 100 000 bytes of UTF-16 fill the first piece (65 534 bytes of room) and are marked
    // full. The next piece of 131 072 bytes holds the remaining 34 466 and ends the loop.
    const bool full = ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room;
    out.append(scratch.data(), full ? room : static_cast<size_t>(ind));
    if (!full) return true;
  }
}

// Reads a fixed-size value and makes a Value of it; NULL gives null.
template <typename T, typename Make>
Result<Value> readFixed(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT c_type, bool* link_failed, Make make) {
  // One SQLGetData call into a T on the stack. `make` turns it into a Value and may fail, as dates
  // do when out of range.
  T v{};
  SQLLEN ind = 0;
  SQLRETURN rc = SQLGetData(stmt, col, c_type, &v, sizeof(T), &ind);
  if (!SQL_SUCCEEDED(rc)) {
    diagnostics d = readDiagnostics(SQL_HANDLE_STMT, stmt, rc);
    *link_failed = *link_failed || d.link_failed;
    return Fail(diagError(fmt::format("read column {}", col), d));
  }
  if (ind == SQL_NULL_DATA) return Value();
  return make(v);
}

Result<Value> timeValue(Result<TimePoint> t) {
  if (!t) return Fail(t.error());
  return Value(*t);
}

}  // namespace

// `scratch` is shared by the caller across columns, so long reads reuse one buffer.
Result<Value> readColumn(SQLHSTMT stmt, SQLUSMALLINT col, readAs how, std::string& scratch, bool* link_failed) {
  switch (how) {
    case readAs::kBool:
      return readFixed<unsigned char>(stmt, col, SQL_C_BIT, link_failed,
                                      [](unsigned char v) -> Result<Value> { return Value(v != 0); });
    case readAs::kInt:
      return readFixed<SQLBIGINT>(stmt, col, SQL_C_SBIGINT, link_failed,
                                  [](SQLBIGINT v) -> Result<Value> { return Value(static_cast<int64_t>(v)); });
    case readAs::kDouble:
      return readFixed<double>(stmt, col, SQL_C_DOUBLE, link_failed,
                               [](double v) -> Result<Value> { return Value(v); });
    case readAs::kDate:
      return readFixed<SQL_DATE_STRUCT>(stmt, col, SQL_C_TYPE_DATE, link_failed, [](const SQL_DATE_STRUCT& d) {
        return timeValue(fromParts(d.year, d.month, d.day, 0, 0, 0, 0));
      });
    case readAs::kTime:
      // A time of day has no date: it is placed on the first day of year 1.
      return readFixed<SQL_TIME_STRUCT>(stmt, col, SQL_C_TYPE_TIME, link_failed, [](const SQL_TIME_STRUCT& t) {
        // SQL_TIME_STRUCT has no fraction, so any fractional seconds of the column are lost.
        return timeValue(fromParts(1, 1, 1, t.hour, t.minute, t.second, 0));
      });
    case readAs::kTimestamp:
      return readFixed<SQL_TIMESTAMP_STRUCT>(
          stmt, col, SQL_C_TYPE_TIMESTAMP, link_failed, [](const SQL_TIMESTAMP_STRUCT& t) {
            return timeValue(fromParts(t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction));
          });
    case readAs::kDecimal:
    case readAs::kBytes:
    case readAs::kText: {
      std::string raw;
      // Decimals are read as narrow characters, so the driver's digits are kept as written. Text
      // is read as UTF-16 and then turned into UTF-8.
      const SQLSMALLINT c_type = how == readAs::kBytes ? SQL_C_BINARY : how == readAs::kText ? SQL_C_WCHAR : SQL_C_CHAR;
      const size_t terminator = how == readAs::kBytes ? 0 : how == readAs::kText ? 2 : 1;
      Result<bool> present = readPieces(stmt, col, c_type, terminator, scratch, raw, link_failed);
      if (!present) return Fail(present.error());
      if (!*present) return Value();
      if (how == readAs::kBytes) return Value(Bytes{std::move(raw)});
      if (how == readAs::kDecimal) return Value(Decimal{std::move(raw)});
      return Value(toUtf8(asUtf16(raw, raw.size())));
    }
  }
  // Reached only if `how` holds a value outside the listed cases; it gives null.
  return Value();
}

}  // namespace pelk::db::odbc
