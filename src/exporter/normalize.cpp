#include "exporter/normalize.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "json/json.h"

namespace pelk::exporter {
namespace {

// Seconds from 1899-12-30T00:00:00Z (the spreadsheet day zero) to the Unix epoch.
constexpr int64_t kExcelEpochToUnix = 2209161600;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerHour = 3'600'000'000'000;

// Decimal text such as "-12.50" that can be written as it stands: digits with
// an optional sign and fraction, no exponent.
bool PlainDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits > 0;
}

// A decimal's value as a double, or nothing when its text is not a number.
std::optional<double> DecimalToDouble(const std::string& text) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  double d;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars refuses to round to zero or infinity; strtod does, which is
    // the nearest double the cell can hold.
    return std::strtod(text.c_str(), nullptr);
  }
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return d;
}

// The shortest text that reads back to the same double, never in exponent form.
std::string FixedDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// RFC 3339 with whole seconds, in the time point's own offset.
std::string WholeSecondTime(const TimePoint& t) {
  TimePoint whole = t;
  whole.nanos = 0;
  return json::FormatTime(whole);
}

}  // namespace

double timeToExcelFloat(const TimePoint& t) {
  // The elapsed nanoseconds saturate at the ends of the signed 64-bit range,
  // so instants centuries away give the extreme day numbers instead of wrapping.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t secs = 0;
  int64_t d = 0;
  if (__builtin_add_overflow(t.unix_seconds, kExcelEpochToUnix, &secs) ||
      __builtin_mul_overflow(secs, kNanosPerSecond, &d) || __builtin_add_overflow(d, int64_t{t.nanos}, &d)) {
    d = (t.unix_seconds < 0) ? kMin : kMax;
  }
  double hours = static_cast<double>(d / kNanosPerHour) +
                 static_cast<double>(d % kNanosPerHour) / static_cast<double>(kNanosPerHour);
  return hours / 24;
}

Value NormalizeValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return Value();
    case Value::Kind::kBool: return Value(v.AsBool() ? "true" : "false");
    case Value::Kind::kInt: return Value(static_cast<double>(v.AsInt()));
    case Value::Kind::kDouble: return v;
    case Value::Kind::kDecimal: {
      auto d = DecimalToDouble(v.AsDecimal().text);
      return d ? Value(*d) : Value();
    }
    case Value::Kind::kString: return v;
    case Value::Kind::kBytes: return Value(v.AsBytes().data);
    case Value::Kind::kTime: return Value(timeToExcelFloat(v.AsTime()));
    case Value::Kind::kList:
    case Value::Kind::kMap:
    case Value::Kind::kRawJson: return Value(json::FormatV(v));
  }
  return Value();
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string formatXMLValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "";
    case Value::Kind::kBool: return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt: return std::to_string(v.AsInt());
    case Value::Kind::kDouble: return FixedDouble(v.AsDouble());
    case Value::Kind::kDecimal: {
      // Exact decimal text keeps every digit of a numeric column; only other
      // spellings go through a double.
      const std::string& text = v.AsDecimal().text;
      if (PlainDecimal(text)) return text;
      auto d = DecimalToDouble(text);
      return d ? FixedDouble(*d) : "";
    }
    case Value::Kind::kString: return xmlEscape(v.AsString());
    case Value::Kind::kBytes: return xmlEscape(v.AsBytes().data);
    case Value::Kind::kTime: return xmlEscape(WholeSecondTime(v.AsTime()));
    case Value::Kind::kList:
    case Value::Kind::kMap:
    case Value::Kind::kRawJson: return xmlEscape(json::FormatV(v));
  }
  return "";
}

}  // namespace pelk::exporter
