// YDB's types and typed values, as the adapter and any YDB client exchange
// them.
//
// A `Type` is a primitive type, a Decimal(p,s) or the Null type, wrapped in
// any number of Optional<...> layers; `Text` renders it as YQL writes it
// ("Optional<Int32>", "Decimal(22,9)") and `ParseType` reads that text back.
// A `TypedValue` is a type plus its payload in the physical form of YDB's
// wire format, so a client converts it to and from the wire without knowing
// anything of the casting rules.  Both are plain value types: copy them
// freely, share const ones between threads freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.h"
#include "misc/result.h"

namespace pelk::db::ydb {

enum class TypeId : uint8_t {
  kBool,
  kInt8,
  kUint8,
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kFloat,
  kDouble,
  kDate,         // days since 1970-01-01, unsigned
  kDate32,       // days, signed
  kDatetime,     // seconds since the Unix epoch, unsigned
  kDatetime64,   // seconds, signed
  kTimestamp,    // microseconds since the Unix epoch, unsigned
  kTimestamp64,  // microseconds, signed
  kInterval,     // microseconds, signed
  kInterval64,   // microseconds, signed
  kTzDate,       // the Tz types travel as text: "2024-03-01,Europe/Moscow"
  kTzDatetime,
  kTzTimestamp,
  kString,  // bytes
  kUtf8,
  kYson,
  kJson,
  kJsonDocument,
  kDyNumber,
  kUuid,
  kDecimal,
  kNull,  // the type of a NULL literal
};

struct Type {
  TypeId id = TypeId::kNull;
  uint8_t precision = 0;  // Decimal only
  uint8_t scale = 0;      // Decimal only
  uint8_t optional = 0;   // number of Optional<...> layers around the type

  static Type Of(TypeId id) { return Type{id, 0, 0, 0}; }
  static Type Decimal(uint8_t precision, uint8_t scale) { return Type{TypeId::kDecimal, precision, scale, 0}; }
  // This type inside one more Optional layer.
  Type Optional() const {
    Type t = *this;
    ++t.optional;
    return t;
  }
  // This type without its Optional layers.
  Type Base() const {
    Type t = *this;
    t.optional = 0;
    return t;
  }
  // The YQL text: "Int32", "Optional<Utf8>", "Decimal(22,9)", "Null".
  std::string Text() const;
  bool operator==(const Type&) const = default;
};

// Reads a YQL type text as Text writes it (spaces after commas and around
// the angle brackets allowed).  Fails with "unsupported YDB type %s" for any
// other text, containers among them.
Result<Type> ParseType(std::string_view text);

// A 128-bit two's-complement integer in YDB's wire halves (Decimal, Uuid).
struct Int128 {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const Int128&) const = default;
};

// The exact decimal digits of a Decimal's unscaled value with `scale`
// fraction digits ("-123.45"); YDB's special values read "inf", "-inf", "nan".
std::string DecimalText(Int128 unscaled, uint8_t scale);
// The canonical text of a Uuid ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"): the
// halves are the 16 bytes in little-endian order, printed in the mixed-endian
// layout of RFC 4122 version fields (first three groups byte-swapped).
std::string UuidText(Int128 bytes);

// A value with its type.  The payload's alternative follows the base type:
//   bool      Bool
//   int64_t   Int8..Int64, Date32, Datetime64, Timestamp64, Interval, Interval64
//   uint64_t  Uint8..Uint64, Date, Datetime, Timestamp
//   float     Float;  double  Double
//   string    String, Utf8, Yson, Json, JsonDocument, DyNumber and the Tz types
//   Int128    Decimal (unscaled), Uuid
//   monostate a NULL: the Null type, or an Optional that holds nothing
struct TypedValue {
  Type type;
  std::variant<std::monostate, bool, int64_t, uint64_t, float, double, std::string, Int128> data;
  // For a NULL inside nested optionals, the number of outer layers that are
  // present before the empty one (0: the outermost Optional is empty).
  uint8_t present_layers = 0;

  bool IsNull() const { return std::holds_alternative<std::monostate>(data); }
  bool operator==(const TypedValue&) const = default;

  static TypedValue Bool(bool v) { return {Type::Of(TypeId::kBool), v}; }
  static TypedValue Signed(TypeId id, int64_t v) { return {Type::Of(id), v}; }
  static TypedValue Unsigned(TypeId id, uint64_t v) { return {Type::Of(id), v}; }
  static TypedValue Float(float v) { return {Type::Of(TypeId::kFloat), v}; }
  static TypedValue Double(double v) { return {Type::Of(TypeId::kDouble), v}; }
  // A value of one of the text or byte types.
  static TypedValue Text(TypeId id, std::string v) { return {Type::Of(id), std::move(v)}; }
  static TypedValue Utf8(std::string v) { return Text(TypeId::kUtf8, std::move(v)); }
  static TypedValue Decimal(Int128 unscaled, uint8_t precision, uint8_t scale) {
    return {Type::Decimal(precision, scale), unscaled};
  }
  static TypedValue Uuid(Int128 bytes) { return {Type::Of(TypeId::kUuid), bytes}; }
  // The NULL literal of the Null type.
  static TypedValue Null() { return {}; }
  // Optional<t> holding nothing.
  static TypedValue EmptyOptional(Type t) { return {t.Optional(), std::monostate{}}; }
};

// The value as the rest of the gateway sees it: a NULL is null; integers
// are int64 (a Uint64 above the int64 range becomes its decimal text as a
// Decimal); Float and Double are doubles; Date, Datetime and Timestamp (and
// their 64-bit forms) are UTC time points; an Interval is its microseconds;
// String and Yson are bytes; Utf8, DyNumber and the Tz types are text; Json
// and JsonDocument raw JSON; Decimal its exact digits; Uuid its text.
Value ToValue(const TypedValue& v);

}  // namespace pelk::db::ydb
