#include "db/ydb/cast.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "date_parser/date_parser.h"
#include "json/json.h"
#include "misc/ascii.h"

namespace pelk::db::ydb {
namespace {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

enum class How {
  kBool,
  kSigned,
  kUnsigned,
  kFloat,
  kDouble,
  kText,
  kJson,
  kDays,
  kSeconds,
  kMicros,
  kInterval,
  kUuid,
  kDyNumber,
  kRefused,
};

struct Rule {
  std::string_view base;  // the column's base type text, compared exactly
  TypeId target;
  How how;
};

// "String" and "Text" columns get Utf8, which YDB converts; "JSON" is the
// traditional spelling of what YQL calls "Json".
constexpr Rule kRules[] = {
    {"Bool", TypeId::kBool, How::kBool},
    {"Int8", TypeId::kInt8, How::kSigned},
    {"Int16", TypeId::kInt16, How::kSigned},
    {"Int32", TypeId::kInt32, How::kSigned},
    {"Int64", TypeId::kInt64, How::kSigned},
    {"Uint8", TypeId::kUint8, How::kUnsigned},
    {"Uint16", TypeId::kUint16, How::kUnsigned},
    {"Uint32", TypeId::kUint32, How::kUnsigned},
    {"Uint64", TypeId::kUint64, How::kUnsigned},
    {"Float", TypeId::kFloat, How::kFloat},
    {"Double", TypeId::kDouble, How::kDouble},
    {"Utf8", TypeId::kUtf8, How::kText},
    {"String", TypeId::kUtf8, How::kText},
    {"Text", TypeId::kUtf8, How::kText},
    {"Bytes", TypeId::kString, How::kText},
    {"JSON", TypeId::kJson, How::kJson},
    {"Json", TypeId::kJson, How::kJson},
    {"JsonDocument", TypeId::kJsonDocument, How::kJson},
    {"Date", TypeId::kDate, How::kDays},
    {"Date32", TypeId::kDate32, How::kDays},
    {"Datetime", TypeId::kDatetime, How::kSeconds},
    {"Datetime64", TypeId::kDatetime64, How::kSeconds},
    {"Timestamp", TypeId::kTimestamp, How::kMicros},
    {"Timestamp64", TypeId::kTimestamp64, How::kMicros},
    {"TzDate", TypeId::kTzDate, How::kText},
    {"TzDatetime", TypeId::kTzDatetime, How::kText},
    {"TzTimestamp", TypeId::kTzTimestamp, How::kText},
    {"Interval", TypeId::kInterval, How::kInterval},
    {"Interval64", TypeId::kInterval64, How::kInterval},
    {"Uuid", TypeId::kUuid, How::kUuid},
    {"DyNumber", TypeId::kDyNumber, How::kDyNumber},
    // YSON's text form cannot be checked here, and a wrong one would be
    // stored as it came: Yson columns are read, not written.
    {"Yson", TypeId::kYson, How::kRefused},
};

const Rule* RuleFor(std::string_view base) {
  for (const Rule& r : kRules) {
    if (r.base == base) return &r;
  }
  return nullptr;
}

struct Range {
  int128 min;
  int128 max;
};

// YDB's limits: the 32-bit date types end before 2106-01-01, the 64-bit ones
// span years -144169 to 148107.
constexpr int64_t kDateEnd = 49673;
constexpr int64_t kDayS = 86400;

Range RangeOf(TypeId id) {
  switch (id) {
    case TypeId::kInt8: return {INT8_MIN, INT8_MAX};
    case TypeId::kInt16: return {INT16_MIN, INT16_MAX};
    case TypeId::kInt32: return {INT32_MIN, INT32_MAX};
    case TypeId::kInt64: return {INT64_MIN, INT64_MAX};
    case TypeId::kUint8: return {0, UINT8_MAX};
    case TypeId::kUint16: return {0, UINT16_MAX};
    case TypeId::kUint32: return {0, UINT32_MAX};
    case TypeId::kUint64: return {0, UINT64_MAX};
    case TypeId::kDate: return {0, kDateEnd - 1};
    case TypeId::kDate32: return {-53375809, 53375807};
    case TypeId::kDatetime: return {0, kDateEnd * kDayS - 1};
    case TypeId::kDatetime64: return {-4611669897600, 4611669811199};
    case TypeId::kTimestamp: return {0, int128{kDateEnd * kDayS} * 1'000'000 - 1};
    case TypeId::kTimestamp64: return {-4611669897600000000, 4611669811199999999};
    // Either sign of the span between the type's least and greatest instant.
    case TypeId::kInterval: return {-(int128{kDateEnd * kDayS} * 1'000'000 - 1), int128{kDateEnd * kDayS} * 1'000'000 - 1};
    case TypeId::kInterval64: return {-9223339708799999999, 9223339708799999999};
    default: return {0, 0};
  }
}

const char* KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kDouble:
    case Value::Kind::kDecimal: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kBytes: return "bytes";
    case Value::Kind::kTime: return "time";
    case Value::Kind::kList: return "list";
    case Value::Kind::kMap: return "object";
    case Value::Kind::kRawJson: return "json";
  }
  return "unknown";
}

// The failures of one conversion, all naming the column's type and name.
struct Refusal {
  const Value& arg;
  const SchemaInfo& column;
  int column_scale = 0;  // Decimal only

  Error WrongKind() const {
    return Error(fmt::format("unsupported value of kind {} for type: {} for column {}", KindName(arg), column.BaseType,
                             column.Name));
  }
  Error NotANumber() const {
    return Error(fmt::format("invalid number {} for type: {} for column {}", json::Quote(json::FormatV(arg)),
                             column.BaseType, column.Name));
  }
  Error TooPrecise() const {
    return Error(fmt::format("value {} has more than {} fraction digits for type: {} for column {}",
                             json::FormatV(arg), column_scale, column.BaseType, column.Name));
  }
  Error Invalid(std::string_view what) const {
    return Error(fmt::format("invalid {} {} for type: {} for column {}", what, json::Quote(json::FormatV(arg)),
                             column.BaseType, column.Name));
  }
  Error OutOfRange() const {
    return Error(fmt::format("value {} out of range for type: {} for column {}", json::FormatV(arg), column.BaseType,
                             column.Name));
  }
};

// The text of a number that came as text (a request string, or a JSON
// number kept as its digits because it does not fit an int64).
const std::string* NumberText(const Value& v) {
  if (v.IsString()) return &v.AsString();
  if (v.IsDecimal()) return &v.AsDecimal().text;
  return nullptr;
}

std::optional<double> ParseDouble(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

// An integer literal read exactly (so that large ids keep every digit);
// nullopt when the text is not one, a value past any 64-bit range when it
// has too many digits.
std::optional<int128> ParseInteger(std::string_view s) {
  bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 30) return negative ? -(int128{1} << 100) : int128{1} << 100;
  int128 v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return negative ? -v : v;
}

// The number an argument holds as a double, or the refusal.
Result<double> AsDouble(const Refusal& r) {
  const Value& v = r.arg;
  if (v.IsDouble()) return v.AsDouble();
  if (v.IsInt()) return static_cast<double>(v.AsInt());
  if (const std::string* text = NumberText(v)) {
    if (auto d = ParseDouble(*text)) return *d;
    return Fail(r.NotANumber());
  }
  return Fail(r.WrongKind());
}

// The integer an argument holds, fractions truncated toward zero.
Result<int128> AsInteger(const Refusal& r) {
  if (r.arg.IsInt()) return int128{r.arg.AsInt()};
  if (const std::string* text = NumberText(r.arg)) {
    if (auto i = ParseInteger(*text)) return *i;
  }
  Result<double> d = AsDouble(r);
  if (!d) return Fail(d.error());
  // Beyond +-2^100 every target is out of range anyway; NaN too.
  if (!(std::fabs(*d) < 1e30)) return Fail(r.OutOfRange());
  return static_cast<int128>(std::trunc(*d));
}

Result<TypedValue> Integer(const Refusal& r, TypeId target) {
  Result<int128> i = AsInteger(r);
  if (!i) return Fail(i.error());
  Range range = RangeOf(target);
  if (*i < range.min || *i > range.max) return Fail(r.OutOfRange());
  if (range.min < 0) return TypedValue::Signed(target, static_cast<int64_t>(*i));
  return TypedValue::Unsigned(target, static_cast<uint64_t>(*i));
}

// Dates: the instant the date parser reads, counted in days, seconds or
// microseconds since the epoch, rounded down so that an instant before 1970
// falls on its own day and second.
Result<TypedValue> DateLike(const Refusal& r, TypeId target, How how) {
  if (!r.arg.IsString()) return Fail(r.WrongKind());
  Result<TimePoint> t = date_parser::ParseAny(r.arg.AsString());
  if (!t) {
    return Fail(
        fmt::format("unrecognized datetime format for type: {} for column {}", r.column.BaseType, r.column.Name));
  }
  int128 count = t->unix_seconds;
  if (how == How::kDays) {
    count = t->unix_seconds / kDayS;
    if (t->unix_seconds % kDayS < 0) --count;
  } else if (how == How::kMicros) {
    count = count * 1'000'000 + t->nanos / 1000;
  }
  Range range = RangeOf(target);
  if (count < range.min || count > range.max) return Fail(r.OutOfRange());
  if (range.min < 0) return TypedValue::Signed(target, static_cast<int64_t>(count));
  return TypedValue::Unsigned(target, static_cast<uint64_t>(count));
}

// A decimal number written as text ("-12.50", "1e3", ".5"): its sign, its
// digits without the point, and the power of ten they are scaled by.
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<DecimalDigits> ParseDecimalText(std::string_view s) {
  DecimalDigits d;
  if (s.starts_with('-') || s.starts_with('+')) {
    d.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) d.digits += s[i++];
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && IsDigit(s[i]); ++i) {
      d.digits += s[i];
      --d.exponent;
    }
  }
  if (d.digits.empty()) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t start = i;
    int64_t e = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Beyond any precision either way; the value is then zero or too large.
      if (e < 100'000) e = e * 10 + (s[i] - '0');
    }
    if (i == start) return std::nullopt;
    d.exponent += negative ? -e : e;
  }
  if (i != s.size()) return std::nullopt;
  return d;
}

// The text of a number argument as the request wrote it, for the types
// that keep every digit (Decimal, DyNumber); nullopt for another kind.
std::optional<std::string> ExactNumberText(const Value& v) {
  if (v.IsInt()) return std::to_string(v.AsInt());
  if (v.IsDecimal()) return v.AsDecimal().text;
  if (v.IsString()) return v.AsString();
  if (v.IsDouble()) return json::FormatDoubleV(v.AsDouble());
  return std::nullopt;
}

// A Decimal(p,s): the unscaled value of exactly the digits given.  More
// fraction digits than the scale (other than zeros) would be rounded by
// the database, so they are refused; so are more digits than the precision.
Result<TypedValue> DecimalValue(const Refusal& r, const Type& type) {
  std::optional<std::string> text = ExactNumberText(r.arg);
  if (!text) return Fail(r.WrongKind());
  std::optional<DecimalDigits> d = ParseDecimalText(*text);
  if (!d) return Fail(r.NotANumber());
  std::string digits = d->digits;
  int64_t shift = d->exponent + type.scale;
  if (shift < 0) {
    size_t drop = static_cast<size_t>(std::min<int64_t>(-shift, static_cast<int64_t>(digits.size())));
    if (digits.find_first_not_of('0', digits.size() - drop) != std::string::npos) return Fail(r.TooPrecise());
    digits.resize(digits.size() - drop);
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (!digits.empty() && shift > 0) {
    if (shift > type.precision) return Fail(r.OutOfRange());
    digits.append(static_cast<size_t>(shift), '0');
  }
  if (digits.size() > type.precision) return Fail(r.OutOfRange());
  int128 v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  if (d->negative) v = -v;
  const auto bits = static_cast<uint128>(v);
  return TypedValue::Decimal(Int128{static_cast<uint64_t>(bits), static_cast<uint64_t>(bits >> 64)}, type.precision,
                             type.scale);
}

// A Uuid from its canonical text, in the byte order UuidText prints (the
// first three groups byte-swapped), so that a value read back reads the same.
Result<TypedValue> UuidValue(const Refusal& r) {
  if (!r.arg.IsString()) return Fail(r.WrongKind());
  std::string_view s = r.arg.AsString();
  std::array<uint8_t, 16> printed{};
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here != (s[i] == '-')) return Fail(r.Invalid("uuid"));
    if (dash_here) continue;
    int hi = misc::HexDigit(s[i]);
    int lo = i + 1 < s.size() ? misc::HexDigit(s[i + 1]) : -1;
    if (hi < 0 || lo < 0 || n == printed.size()) return Fail(r.Invalid("uuid"));
    printed[n++] = static_cast<uint8_t>(hi << 4 | lo);
    ++i;
  }
  if (n != printed.size() || s.size() != 36) return Fail(r.Invalid("uuid"));
  // Printed order to byte order: bytes 3,2,1,0, 5,4, 7,6, then 8..15.
  constexpr std::array<size_t, 16> kByteOf = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) b[kByteOf[i]] = printed[i];
  Int128 out;
  for (int i = 0; i < 8; ++i) {
    out.low |= static_cast<uint64_t>(b[static_cast<size_t>(i)]) << (8 * i);
    out.high |= static_cast<uint64_t>(b[static_cast<size_t>(8 + i)]) << (8 * i);
  }
  return TypedValue::Uuid(out);
}

// An ISO 8601 duration of weeks, days, hours, minutes and seconds (with up
// to six fraction digits), with an optional sign before it: "P1DT2H",
// "-PT0.5S".  Years and months have no fixed length and are not accepted.
std::optional<int128> ParseIsoDuration(std::string_view s) {
  bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  if (!s.starts_with('P')) return std::nullopt;
  s.remove_prefix(1);
  bool time = false, any = false;
  int128 total = 0;
  while (!s.empty()) {
    if (s.front() == 'T') {
      if (time || s.size() == 1) return std::nullopt;
      time = true;
      s.remove_prefix(1);
      continue;
    }
    size_t i = 0;
    int128 whole = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (i >= 20) return std::nullopt;
      whole = whole * 10 + (s[i] - '0');
    }
    if (i == 0) return std::nullopt;
    int128 micros = 0;
    bool fraction = i < s.size() && s[i] == '.';
    if (fraction) {
      size_t start = ++i;
      int128 unit = 100'000;
      for (; i < s.size() && IsDigit(s[i]); ++i, unit /= 10) {
        if (unit == 0 && s[i] != '0') return std::nullopt;  // finer than a microsecond
        micros += (s[i] - '0') * unit;
      }
      if (i == start) return std::nullopt;
    }
    if (i == s.size()) return std::nullopt;
    int128 per = 0;
    switch (s[i]) {
      case 'W': per = time ? 0 : int128{7} * kDayS * 1'000'000; break;
      case 'D': per = time ? 0 : int128{kDayS} * 1'000'000; break;
      case 'H': per = time ? int128{3600} * 1'000'000 : 0; break;
      case 'M': per = time ? int128{60} * 1'000'000 : 0; break;
      case 'S': per = time ? 1'000'000 : 0; break;
      default: break;
    }
    if (per == 0 || (fraction && s[i] != 'S')) return std::nullopt;
    total += whole * per + micros;
    any = true;
    s.remove_prefix(i + 1);
  }
  if (!any) return std::nullopt;
  return negative ? -total : total;
}

// An Interval: whole microseconds as a number, or an ISO 8601 duration.
Result<TypedValue> IntervalValue(const Refusal& r, TypeId target) {
  std::optional<int128> micros;
  if (r.arg.IsInt()) {
    micros = r.arg.AsInt();
  } else if (const std::string* text = NumberText(r.arg)) {
    micros = ParseInteger(*text);
    if (!micros) micros = ParseIsoDuration(*text);
  } else {
    return Fail(r.WrongKind());
  }
  if (!micros) return Fail(r.Invalid("interval"));
  Range range = RangeOf(target);
  if (*micros < range.min || *micros > range.max) return Fail(r.OutOfRange());
  return TypedValue::Signed(target, static_cast<int64_t>(*micros));
}

// Json and JsonDocument: a text as it is, or a JSON array or object from
// the request body written out as JSON.
Result<TypedValue> JsonValue(const Refusal& r, TypeId target) {
  if (r.arg.IsString()) return TypedValue::Text(target, r.arg.AsString());
  if (r.arg.kind() == Value::Kind::kRawJson) return TypedValue::Text(target, r.arg.AsRawJson().text);
  if (r.arg.IsList() || r.arg.IsMap()) {
    Result<std::string> text = json::Marshal(r.arg);
    if (!text) return Fail(text.error());
    return TypedValue::Text(target, std::move(*text));
  }
  return Fail(r.WrongKind());
}

// The words a Bool takes from a URL or a text body, in any letter case.
std::optional<bool> BoolWord(std::string_view s) {
  if (misc::EqualsIgnoringCase(s, "true")) return true;
  if (misc::EqualsIgnoringCase(s, "false")) return false;
  return std::nullopt;
}

}  // namespace

SchemaInfo schemaInfoOf(std::string name, const std::string& type_text) {
  std::string_view t = type_text;
  if (t.size() > 9 && t.starts_with("Optional<") && t.ends_with('>')) {
    return SchemaInfo{std::move(name), std::string(t.substr(9, t.size() - 10)), true};
  }
  return SchemaInfo{std::move(name), type_text, false};
}

namespace {

// `arg` (not null) as a value of the column's base type.
Result<TypedValue> convert(const Value& arg, const SchemaInfo& column, const Rule* rule) {
  if (rule == nullptr) {
    // Decimal's text carries its precision and scale: Decimal(22,9).
    if (Result<Type> t = ParseType(column.BaseType); t && t->id == TypeId::kDecimal && t->optional == 0) {
      return DecimalValue(Refusal{arg, column, t->scale}, *t);
    }
    return Fail(fmt::format("unsupported param type: {} for column {}", column.BaseType, column.Name));
  }
  Refusal r{arg, column};
  switch (rule->how) {
    case How::kBool:
      if (arg.IsBool()) return TypedValue::Bool(arg.AsBool());
      // URL values are text: eq.true compares with true, as elsewhere.
      if (arg.IsString()) {
        if (std::optional<bool> b = BoolWord(arg.AsString())) return TypedValue::Bool(*b);
        return Fail(r.Invalid("bool"));
      }
      return Fail(r.WrongKind());
    case How::kSigned:
    case How::kUnsigned: return Integer(r, rule->target);
    case How::kFloat: {
      Result<double> d = AsDouble(r);
      if (!d) return Fail(d.error());
      if (std::isfinite(*d) && std::fabs(*d) > FLT_MAX) return Fail(r.OutOfRange());
      return TypedValue::Float(static_cast<float>(*d));
    }
    case How::kDouble: {
      Result<double> d = AsDouble(r);
      if (!d) return Fail(d.error());
      return TypedValue::Double(*d);
    }
    case How::kText:
      if (!arg.IsString()) return Fail(r.WrongKind());
      return TypedValue::Text(rule->target, arg.AsString());
    case How::kJson: return JsonValue(r, rule->target);
    case How::kDays:
    case How::kSeconds:
    case How::kMicros: return DateLike(r, rule->target, rule->how);
    case How::kInterval: return IntervalValue(r, rule->target);
    case How::kUuid: return UuidValue(r);
    case How::kDyNumber: {
      // Sent as the number's text, which keeps every digit.
      std::optional<std::string> text = ExactNumberText(arg);
      if (!text) return Fail(r.WrongKind());
      if (!ParseDecimalText(*text)) return Fail(r.NotANumber());
      return TypedValue::Text(TypeId::kDyNumber, std::move(*text));
    }
    case How::kRefused:
      return Fail(fmt::format("unsupported param type: {} for column {}: its values are read only", column.BaseType,
                              column.Name));
  }
  return Fail(r.WrongKind());
}

}  // namespace

Result<TypedValue> castValue(const Value& arg, const SchemaInfo& column) {
  const Rule* rule = RuleFor(column.BaseType);
  if (arg.IsNull()) {
    // A NULL keeps the column's type, so that it is declared as what the
    // column holds; even a type that takes no other value has its NULL.
    if (rule != nullptr) return TypedValue::EmptyOptional(Type::Of(rule->target));
    if (Result<Type> t = ParseType(column.BaseType)) return TypedValue::EmptyOptional(*t);
  }
  Result<TypedValue> v = convert(arg, column, rule);
  // A nullable column's values are declared Optional like its NULLs, so
  // that the statement's text (and the server's cache of compiled
  // statements) does not change with which values are null.
  if (v && !arg.IsNull() && column.IsOptional) v->type = v->type.Optional();
  return v;
}

Result<TypedValue> typedByKind(const Value& arg, const std::string& column) {
  switch (arg.kind()) {
    case Value::Kind::kNull: return TypedValue::Null();
    case Value::Kind::kBool: return TypedValue::Bool(arg.AsBool());
    case Value::Kind::kInt: return TypedValue::Signed(TypeId::kInt64, arg.AsInt());
    case Value::Kind::kDouble: return TypedValue::Double(arg.AsDouble());
    case Value::Kind::kString: return TypedValue::Utf8(arg.AsString());
    case Value::Kind::kBytes: return TypedValue::Text(TypeId::kString, arg.AsBytes().data);
    case Value::Kind::kTime: {
      const TimePoint& t = arg.AsTime();
      return TypedValue::Signed(TypeId::kTimestamp64, t.unix_seconds * 1'000'000 + t.nanos / 1000);
    }
    default: return Fail(fmt::format("unsupported value of kind {} for column {}", KindName(arg), column));
  }
}

}  // namespace pelk::db::ydb
