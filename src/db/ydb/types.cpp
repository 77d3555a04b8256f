/*
 * Renders and parses YDB type text, and turns typed values into the gateway's Value. Type::Text
 * and ParseType share kNames, indexed by TypeId, so a name read back maps to the id it was written
 * from. DecimalText and UuidText render the 128-bit payloads. ToValue chooses its conversion first
 * by the payload's alternative and then by the type id.
 */
#include "db/ydb/types.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace pelk::db::ydb {
namespace {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

// Names in TypeId order.
constexpr std::array<std::string_view, 31> kNames = {
    "Bool",        "Int8",     "Uint8",        "Int16",    "Uint16",     "Int32",       "Uint32",     "Int64",
    "Uint64",      "Float",    "Double",       "Date",     "Date32",     "Datetime",    "Datetime64", "Timestamp",
    "Timestamp64", "Interval", "Interval64",   "TzDate",   "TzDatetime", "TzTimestamp", "String",     "Utf8",
    "Yson",        "Json",     "JsonDocument", "DyNumber", "Uuid",       "Decimal",     "Null",
};
// An id added before kNull without a name here fails to compile.
static_assert(kNames.size() == static_cast<size_t>(TypeId::kNull) + 1);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::optional<uint8_t> SmallNumber(std::string_view s) {
  s = Trim(s);
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed text must be digits in 0..255: "22" and " 9 " pass, while "", "+3", "-1",
  // "9a" and "256" give nullopt.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty() || v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

// Joins the halves as high:low and reads the bits as two's complement, so both halves all ones
// give -1.
int128 ToInt128(Int128 v) { return static_cast<int128>((static_cast<uint128>(v.high) << 64) | v.low); }

std::string Digits(uint128 v) {
  std::string out;
  // A do-while, so zero still yields "0"; digits come out least significant first and are
  // reversed.
  do {
    out += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(out.rbegin(), out.rend());
}

// Splits a count of `unit`s per second since the epoch into a time point.
TimePoint FromUnits(int64_t count, int64_t per_second) {
  int64_t seconds = count / per_second;
  int64_t rest = count % per_second;
  // Floors toward the earlier second. Count -1 at 1,000,000 per second gives seconds -1 and rest
  // 999999, which is 999999000 ns.
  if (rest < 0) {
    rest += per_second;
    --seconds;
  }
  return TimePoint{seconds, static_cast<int32_t>(rest * (1'000'000'000 / per_second)), 0};
}

}  // namespace

std::string Type::Text() const {
  std::string inner = id == TypeId::kDecimal ? fmt::format("Decimal({},{})", precision, scale)
                                             : std::string(kNames[static_cast<size_t>(id)]);
  std::string out;
  for (int i = 0; i < optional; ++i) out += "Optional<";
  out += inner;
  out.append(optional, '>');
  return out;
}

Result<Type> ParseType(std::string_view text) {
  std::string_view s = Trim(text);
  uint8_t layers = 0;
  while (s.starts_with("Optional<") && s.ends_with('>')) {
    // Drops the 9 characters of "Optional<" and the last '>', so "Optional< Int32 >" becomes
    // "Int32" with one layer.
    s = Trim(s.substr(9, s.size() - 10));
    ++layers;
  }
  Type t;
  if (s.starts_with("Decimal(") && s.ends_with(')')) {
    // Strips "Decimal(" and the final ')'. "Decimal(22, 9)" gives precision 22 and scale 9; a
    // missing comma or a scale above the precision fails.
    std::string_view args = s.substr(8, s.size() - 9);
    size_t comma = args.find(',');
    auto p = comma == std::string_view::npos ? std::nullopt : SmallNumber(args.substr(0, comma));
    auto sc = comma == std::string_view::npos ? std::nullopt : SmallNumber(args.substr(comma + 1));
    if (!p || !sc || *sc > *p) return Fail(fmt::format("unsupported YDB type {}", text));
    t = Type::Decimal(*p, *sc);
  } else {
    size_t i = 0;
    while (i < kNames.size() && (kNames[i] != s || static_cast<TypeId>(i) == TypeId::kDecimal)) ++i;
    if (i == kNames.size()) return Fail(fmt::format("unsupported YDB type {}", text));
    t = Type::Of(static_cast<TypeId>(i));
  }
  t.optional = layers;
  return t;
}

std::string DecimalText(Int128 unscaled, uint8_t scale) {
  // YDB keeps its special values just past the 35 digits any precision allows.
  static const int128 kInf = [] {
    int128 v = 1;
    for (int i = 0; i < 35; ++i) v *= 10;
    return v;
  }();
  int128 v = ToInt128(unscaled);
  if (v == kInf) return "inf";
  if (v == -kInf) return "-inf";
  if (v > kInf || v < -kInf) return "nan";
  bool negative = v < 0;
  std::string digits = Digits(negative ? static_cast<uint128>(-v) : static_cast<uint128>(v));
  if (scale > 0) {
    // Pads so a digit precedes the point: unscaled 5 at scale 3 becomes "0005", then "0.005".
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, 1, '.');
  }
  return negative ? "-" + digits : digits;
}

std::string UuidText(Int128 bytes) {
  std::array<uint8_t, 16> b{};
  // Bytes 0..7 come from low and 8..15 from high, least significant first. Groups print bytes
  // 3,2,1,0, then 5,4, then 7,6, then 8 through 15 in order.
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(bytes.low >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(bytes.high >> (8 * i));
  }
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[3],
      b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

Value ToValue(const TypedValue& v) {
  // Led by the payload, so that a value whose payload does not match its
  // type (a client's mistake) still converts instead of throwing.
  const TypeId id = v.type.id;
  if (const auto* b = std::get_if<bool>(&v.data)) return Value(*b);
  if (const auto* i = std::get_if<int64_t>(&v.data)) {
    // Date32 counts days, so day -1 is -86400 s; Interval and the plain integers keep their
    // number.
    if (id == TypeId::kDate32) return Value(TimePoint{*i * 86400, 0, 0});
    if (id == TypeId::kDatetime64) return Value(TimePoint{*i, 0, 0});
    if (id == TypeId::kTimestamp64) return Value(FromUnits(*i, 1'000'000));
    return Value(*i);
  }
  if (const auto* u = std::get_if<uint64_t>(&v.data)) {
    // Date and Datetime travel as 32-bit numbers and a Timestamp ends in
    // 2106, far below the int64 limit.
    if (id == TypeId::kDate) return Value(TimePoint{static_cast<int64_t>(*u & 0xFFFFFFFF) * 86400, 0, 0});
    if (id == TypeId::kDatetime) return Value(TimePoint{static_cast<int64_t>(*u & 0xFFFFFFFF), 0, 0});
    if (id == TypeId::kTimestamp) {
      return Value(
          FromUnits(static_cast<int64_t>(std::min<uint64_t>(*u, std::numeric_limits<int64_t>::max())), 1'000'000));
    }
    // A Uint64 such as 18446744073709551615 keeps its exact digits as Decimal text instead of
    // wrapping.
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(Decimal{std::to_string(*u)});
    return Value(static_cast<int64_t>(*u));
  }
  if (const auto* f = std::get_if<float>(&v.data)) return Value(static_cast<double>(*f));
  if (const auto* d = std::get_if<double>(&v.data)) return Value(*d);
  if (const auto* s = std::get_if<std::string>(&v.data)) {
    if (id == TypeId::kString || id == TypeId::kYson) return Value(Bytes{*s});
    if (id == TypeId::kJson || id == TypeId::kJsonDocument) return Value(RawJson{*s});
    return Value(*s);
  }
  if (const auto* x = std::get_if<Int128>(&v.data)) {
    if (id == TypeId::kUuid) return Value(UuidText(*x));
    return Value(Decimal{DecimalText(*x, v.type.scale)});
  }
  // Only the monostate alternative gets here: a NULL at any depth becomes a null Value, and
  // present_layers plays no part.
  return Value();
}

}  // namespace pelk::db::ydb
