#include "db/ydb/cast.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "date_parser/date_parser.h"
#include "json/json.h"

namespace pelk::db::ydb {
namespace {

__extension__ typedef __int128 int128;

enum class How { kBool, kSigned, kUnsigned, kFloat, kDouble, kText, kDays, kSeconds, kMicros };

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
    {"JSON", TypeId::kJson, How::kText},
    {"Json", TypeId::kJson, How::kText},
    {"Date", TypeId::kDate, How::kDays},
    {"Date32", TypeId::kDate32, How::kDays},
    {"Datetime", TypeId::kDatetime, How::kSeconds},
    {"Datetime64", TypeId::kDatetime64, How::kSeconds},
    {"Timestamp", TypeId::kTimestamp, How::kMicros},
    {"Timestamp64", TypeId::kTimestamp64, How::kMicros},
    {"TzDate", TypeId::kTzDate, How::kText},
    {"TzDatetime", TypeId::kTzDatetime, How::kText},
    {"TzTimestamp", TypeId::kTzTimestamp, How::kText},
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

  Error WrongKind() const {
    return Error(fmt::format("unsupported value of kind {} for type: {} for column {}", KindName(arg), column.BaseType,
                             column.Name));
  }
  Error NotANumber() const {
    return Error(fmt::format("invalid number {} for type: {} for column {}", json::Quote(json::FormatV(arg)),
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

}  // namespace

SchemaInfo schemaInfoOf(std::string name, const std::string& type_text) {
  std::string_view t = type_text;
  if (t.size() > 9 && t.starts_with("Optional<") && t.ends_with('>')) {
    return SchemaInfo{std::move(name), std::string(t.substr(9, t.size() - 10)), true};
  }
  return SchemaInfo{std::move(name), type_text, false};
}

Result<TypedValue> castValue(const Value& arg, const SchemaInfo& column) {
  const Rule* rule = RuleFor(column.BaseType);
  if (arg.IsNull()) {
    // A NULL keeps the column's type, so that it is declared as what the
    // column holds; even a type that takes no other value has its NULL.
    if (rule != nullptr) return TypedValue::EmptyOptional(Type::Of(rule->target));
    if (Result<Type> t = ParseType(column.BaseType)) return TypedValue::EmptyOptional(*t);
  }
  if (rule == nullptr) {
    return Fail(fmt::format("unsupported param type: {} for column {}", column.BaseType, column.Name));
  }
  Refusal r{arg, column};
  switch (rule->how) {
    case How::kBool:
      if (!arg.IsBool()) return Fail(r.WrongKind());
      return TypedValue::Bool(arg.AsBool());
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
    case How::kDays:
    case How::kSeconds:
    case How::kMicros: return DateLike(r, rule->target, rule->how);
  }
  return Fail(r.WrongKind());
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
