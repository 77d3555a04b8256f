// The one dynamic value that flows from request to database and back.
//
// Request payloads, bound arguments, row cells and routine results are all
// `Value`s; adapters convert their driver's values at the edge.  A Value is a
// plain value type: copy it freely; share a const one between threads freely.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelk {

// A number kept as its exact decimal text (PostgreSQL numeric, JSON numbers
// that do not fit in int64).
struct Decimal {
  std::string text;
  bool operator==(const Decimal&) const = default;
};

// Raw bytes (bytea, BLOB, uploaded files).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// An instant with the UTC offset it was written in.
struct TimePoint {
  int64_t unix_seconds = 0;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;         // 0..999'999'999
  int32_t offset_seconds = 0;  // east of UTC; 0 is written as "Z"
  bool operator==(const TimePoint&) const = default;
};

// JSON text passed through verbatim (json/jsonb results, objects from routines).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kDecimal, kString, kBytes, kTime, kList, kMap, kRawJson };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(Decimal d) : v_(std::move(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(TimePoint t) : v_(t) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(RawJson r) : v_(std::move(r)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsDouble() const { return kind() == Kind::kDouble; }
  bool IsDecimal() const { return kind() == Kind::kDecimal; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsBytes() const { return kind() == Kind::kBytes; }
  bool IsTime() const { return kind() == Kind::kTime; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsRawJson() const { return kind() == Kind::kRawJson; }
  // Int, double or decimal.
  bool IsNumber() const { return IsInt() || IsDouble() || IsDecimal(); }

  // Accessors; calling the wrong one is a programming fault (throws).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const Decimal& AsDecimal() const { return std::get<Decimal>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  const TimePoint& AsTime() const { return std::get<TimePoint>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }
  const RawJson& AsRawJson() const { return std::get<RawJson>(v_); }

  // In-place setters for code that refills one Value per row: a value of
  // the same kind is overwritten without a round through a temporary.
  void SetNull() { v_.emplace<std::monostate>(); }
  void SetInt(int64_t v) {
    if (auto* p = std::get_if<int64_t>(&v_)) {
      *p = v;
    } else {
      v_.emplace<int64_t>(v);
    }
  }
  void SetDouble(double v) {
    if (auto* p = std::get_if<double>(&v_)) {
      *p = v;
    } else {
      v_.emplace<double>(v);
    }
  }
  void SetString(std::string_view s) {
    if (auto* p = std::get_if<std::string>(&v_)) {
      p->assign(s);
    } else {
      v_.emplace<std::string>(s);
    }
  }

  // Any number as a double (a decimal is read with strtod).
  double ToDouble() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, int64_t, double, Decimal, std::string, Bytes, TimePoint, List, Map, RawJson> v_;
};

}  // namespace pelk
