/*
 * Converts raw driver values into one of five kinds chosen from a column's type name.
 * getColumnType maps the name to a NullKind through a fixed table, defaulting to string.
 * NullHolder::Scan then calls Convert for that kind, which takes the value's own kind directly and
 * otherwise widens numbers or parses the value's text. A value that has no conversion fails with
 * both the value and the kind named in the error.
 */
#include "db/marshal.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "json/json.h"

namespace pelk::db {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

const char* KindName(NullKind k) {
  switch (k) {
    case NullKind::dbNullString: return "string";
    case NullKind::dbNullInt64: return "int64";
    case NullKind::dbNullFloat64: return "float64";
    case NullKind::dbNullBool: return "bool";
    case NullKind::dbNullTime: return "time";
  }
  // Reached only for a value outside the enum's named members.
  return "unknown";
}

// The text of a value that has one (strings, bytes, decimals), else nullptr.
const std::string* TextOf(const Value& v) {
  if (v.IsString()) return &v.AsString();
  if (v.IsBytes()) return &v.AsBytes().data;
  if (v.IsDecimal()) return &v.AsDecimal().text;
  return nullptr;
}

std::optional<int64_t> ParseInt(const std::string& s) {
  int64_t out = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars takes '-' but not '+', so '+' is skipped here. "+", "", " 1" and "1.0" all fail.
  if (b != e && *b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, out);
  if (ec != std::errc() || ptr != e || b == e) return std::nullopt;
  return out;
}

std::optional<double> ParseDouble(const std::string& s) {
  // strtod would skip leading whitespace, so whitespace is refused first. Trailing characters and
  // ERANGE fail, while forms such as "1e3" or "inf" pass.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return d;
}

std::optional<bool> ParseBool(const std::string& s) {
  // Only these exact spellings count, so "yes" and "tRUE" fail.
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (s == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::optional<Value> Convert(NullKind kind, const Value& v) {
  const std::string* text = TextOf(v);
  switch (kind) {
    case NullKind::dbNullString:
      if (text != nullptr) return Value(*text);
      // Lists, maps and any kind not handled here are refused.
      if (v.IsInt()) return Value(std::to_string(v.AsInt()));
      if (v.IsDouble()) return Value(json::FormatDoubleV(v.AsDouble()));
      if (v.IsBool()) return Value(v.AsBool() ? "true" : "false");
      if (v.IsTime()) return Value(json::FormatTime(v.AsTime()));
      if (v.IsRawJson()) return Value(v.AsRawJson().text);
      return std::nullopt;
    case NullKind::dbNullInt64:
      if (v.IsInt()) return v;
      if (v.IsDouble()) {
        double d = v.AsDouble();
        // Doubles that are whole numbers inside the int64 range convert.
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          return Value(static_cast<int64_t>(d));
        }
        // A NUMERIC column holds fractions too (SQLite hands them over as
        // REAL): the value goes out as it came instead of failing the result.
        return v;
      }
      if (text != nullptr) {
        // "42" parses. A string "12.50" is refused, while a decimal "12.50" passes unchanged
        // below.
        if (auto i = ParseInt(*text)) return Value(*i);
      }
      // So does a NUMERIC with a scale, or beyond 64 bits: its exact digits.
      if (v.IsDecimal()) return v;
      return std::nullopt;
    case NullKind::dbNullFloat64:
      if (v.IsDouble()) return v;
      if (v.IsInt()) return Value(static_cast<double>(v.AsInt()));
      // Decimals arrive here as text and become the nearest double.
      if (text != nullptr) {
        if (auto d = ParseDouble(*text)) return Value(*d);
      }
      return std::nullopt;
    case NullKind::dbNullBool:
      if (v.IsBool()) return v;
      // Only 0 and 1 convert; 2 is refused.
      if (v.IsInt() && (v.AsInt() == 0 || v.AsInt() == 1)) return Value(v.AsInt() == 1);
      if (text != nullptr) {
        if (auto b = ParseBool(*text)) return Value(*b);
      }
      return std::nullopt;
    case NullKind::dbNullTime:
      // Text is never parsed into a time; only time points pass.
      if (v.IsTime()) return v;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Status NullHolder::Scan(const Value& v) {
  // Reset first, so that a null or failed scan leaves the holder invalid and null, never holding
  // the previous value.
  valid_ = false;
  value_ = Value();
  if (v.IsNull()) return Ok();
  std::optional<Value> converted = Convert(kind_, v);
  if (!converted) {
    // Bytes are shown raw, anything else as its JSON text, and both are quoted.
    std::string shown = v.IsBytes() ? v.AsBytes().data : json::FormatV(v);
    return Fail(fmt::format("cannot scan value {} into a nullable {}", json::Quote(shown), KindName(kind_)));
  }
  value_ = std::move(*converted);
  valid_ = true;
  return Ok();
}

Result<std::string> NullHolder::JSON() const { return json::Marshal(value_); }

Result<NullHolder> getColumnType(const std::string& column, const std::string& type_name) {
  std::string_view name = type_name;
  if (name.starts_with("Optional")) {
    // "Optional<Int32>" becomes "Int32", then "INT32".
    if (name.starts_with("Optional<")) name.remove_prefix(9);
    if (name.ends_with('>')) name.remove_suffix(1);
  }
  std::string key = Upper(name);

  struct Entry {
    std::string_view name;
    NullKind kind;
  };
  // NUMERIC reads as an integer (a fractional one keeps its exact digits),
  // NUMBER and DECIMAL as doubles.
  static constexpr Entry kTable[] = {
      {"BIT", NullKind::dbNullBool},
      {"BOOL", NullKind::dbNullBool},
      {"BOOLEAN", NullKind::dbNullBool},
      {"INT", NullKind::dbNullInt64},
      {"INT8", NullKind::dbNullInt64},
      {"INT16", NullKind::dbNullInt64},
      {"INT32", NullKind::dbNullInt64},
      {"INT64", NullKind::dbNullInt64},
      {"UINT8", NullKind::dbNullInt64},
      {"UINT16", NullKind::dbNullInt64},
      {"UINT32", NullKind::dbNullInt64},
      {"UINT64", NullKind::dbNullInt64},
      {"LONG", NullKind::dbNullInt64},
      {"BIGINT", NullKind::dbNullInt64},
      {"SERIAL", NullKind::dbNullInt64},
      {"INTEGER", NullKind::dbNullInt64},
      {"NUMERIC", NullKind::dbNullInt64},
      {"TINYINT", NullKind::dbNullInt64},
      {"SMALLINT", NullKind::dbNullInt64},
      {"REAL", NullKind::dbNullFloat64},
      {"FLOAT", NullKind::dbNullFloat64},
      {"DOUBLE", NullKind::dbNullFloat64},
      {"NUMBER", NullKind::dbNullFloat64},
      {"DECIMAL", NullKind::dbNullFloat64},
      {"DOUBLE PRECISION", NullKind::dbNullFloat64},
      {"TIME", NullKind::dbNullTime},
      {"DATE", NullKind::dbNullTime},
      {"DATETIME", NullKind::dbNullTime},
      {"DATETIME2", NullKind::dbNullTime},
      {"TIMESTAMP", NullKind::dbNullTime},
      {"TIMESTAMPTZ", NullKind::dbNullTime},
      {"TIMESTAMPDTY", NullKind::dbNullTime},
      {"TIMESTAMP WITH TIME ZONE", NullKind::dbNullTime},
      {"TIMESTAMP WITH LOCAL TIME ZONE", NullKind::dbNullTime},
  };
  // Checked after unwrapping, so "Optional<uuid>" fails too. The message uses the unwrapped name
  // in its original case.
  if (key == "UUID") return Fail(fmt::format("Unsupported type {} for {}", name, column));
  for (const Entry& e : kTable) {
    // Matches the upper-cased name exactly: "int" finds INT, while "DECIMAL(10,2)" and "VARCHAR"
    // match nothing and fall to string.
    if (e.name == key) return NullHolder(e.kind);
  }
  return NullHolder(NullKind::dbNullString);
}

}  // namespace pelk::db
