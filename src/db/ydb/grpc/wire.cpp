/*
 * Translates between the client's Type and TypedValue and the protobuf Ydb.Type and Ydb.Value
 * messages. It also renders wire types as text and turns server and transport statuses into client
 * errors. kPrimitives is indexed by TypeId and checked at compile time; it gives each primitive
 * its wire id and the Ydb.Value field its payload travels in. Optional layers are peeled off
 * before the primitive: types nest optional_type items, and values nest nested_value only where an
 * inner Optional must be told apart, with a null flag marking the first empty layer. Issues are
 * flattened depth first into one message.
 */
#include "db/ydb/grpc/wire.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "db/ydb/retry.h"

namespace pelk::db::ydb::wire {
namespace {

using P = Ydb::Type::PrimitiveTypeId;

// Which field of Ydb.Value a primitive type travels in.
enum class Field { kBool, kInt32, kUint32, kInt64, kUint64, kFloat, kDouble, kBytes, kText, k128, kNull };

// One table row: the client type, its wire id, and the value field used for both encoding and
// decoding.
struct Primitive {
  TypeId id;
  P wire;
  Field field;
};

// In TypeId order; Decimal and Null have no primitive id of their own.
constexpr std::array<Primitive, 31> kPrimitives = {{
    {TypeId::kBool, Ydb::Type::BOOL, Field::kBool},
    {TypeId::kInt8, Ydb::Type::INT8, Field::kInt32},
    {TypeId::kUint8, Ydb::Type::UINT8, Field::kUint32},
    {TypeId::kInt16, Ydb::Type::INT16, Field::kInt32},
    {TypeId::kUint16, Ydb::Type::UINT16, Field::kUint32},
    {TypeId::kInt32, Ydb::Type::INT32, Field::kInt32},
    {TypeId::kUint32, Ydb::Type::UINT32, Field::kUint32},
    {TypeId::kInt64, Ydb::Type::INT64, Field::kInt64},
    {TypeId::kUint64, Ydb::Type::UINT64, Field::kUint64},
    {TypeId::kFloat, Ydb::Type::FLOAT, Field::kFloat},
    {TypeId::kDouble, Ydb::Type::DOUBLE, Field::kDouble},
    {TypeId::kDate, Ydb::Type::DATE, Field::kUint32},
    {TypeId::kDate32, Ydb::Type::DATE32, Field::kInt32},
    {TypeId::kDatetime, Ydb::Type::DATETIME, Field::kUint32},
    {TypeId::kDatetime64, Ydb::Type::DATETIME64, Field::kInt64},
    {TypeId::kTimestamp, Ydb::Type::TIMESTAMP, Field::kUint64},
    {TypeId::kTimestamp64, Ydb::Type::TIMESTAMP64, Field::kInt64},
    {TypeId::kInterval, Ydb::Type::INTERVAL, Field::kInt64},
    {TypeId::kInterval64, Ydb::Type::INTERVAL64, Field::kInt64},
    {TypeId::kTzDate, Ydb::Type::TZ_DATE, Field::kText},
    {TypeId::kTzDatetime, Ydb::Type::TZ_DATETIME, Field::kText},
    {TypeId::kTzTimestamp, Ydb::Type::TZ_TIMESTAMP, Field::kText},
    {TypeId::kString, Ydb::Type::STRING, Field::kBytes},
    {TypeId::kUtf8, Ydb::Type::UTF8, Field::kText},
    {TypeId::kYson, Ydb::Type::YSON, Field::kBytes},
    {TypeId::kJson, Ydb::Type::JSON, Field::kText},
    {TypeId::kJsonDocument, Ydb::Type::JSON_DOCUMENT, Field::kText},
    {TypeId::kDyNumber, Ydb::Type::DYNUMBER, Field::kText},
    {TypeId::kUuid, Ydb::Type::UUID, Field::k128},
    {TypeId::kDecimal, Ydb::Type::PRIMITIVE_TYPE_ID_UNSPECIFIED, Field::k128},
    {TypeId::kNull, Ydb::Type::PRIMITIVE_TYPE_ID_UNSPECIFIED, Field::kNull},
}};

// Checks that each entry sits at the index of its TypeId, so Of can index the array directly
// instead of searching it.
constexpr bool InTypeIdOrder() {
  for (size_t i = 0; i < kPrimitives.size(); ++i) {
    if (static_cast<size_t>(kPrimitives[i].id) != i) return false;
  }
  return true;
}
static_assert(InTypeIdOrder());
// Together with the order check, this means every TypeId from 0 up to kNull has exactly one entry.
static_assert(kPrimitives.size() == static_cast<size_t>(TypeId::kNull) + 1);

// Does no bounds check, so id must be a TypeId that the table covers.
const Primitive& Of(TypeId id) { return kPrimitives[static_cast<size_t>(id)]; }

// Scans the 31 entries in order. Decimal and Null share the unspecified wire id and are excluded,
// so a type_id never resolves to them; they travel as decimal_type and null_type instead.
const Primitive* OfWire(int wire) {
  for (const Primitive& p : kPrimitives) {
    if (p.wire == wire && p.wire != Ydb::Type::PRIMITIVE_TYPE_ID_UNSPECIFIED) return &p;
  }
  return nullptr;
}

// A payload of the wrong alternative encodes as zero, false or an empty string rather than
// failing. Integers are cast to the field's width: an int64 payload of -1 under Uint32 becomes
// 4294967295, and 300 under Int8 goes out as int32 300.
void EncodeBase(const TypedValue& v, Ydb::Value* out) {
  const Field field = Of(v.type.id).field;
  const auto& d = v.data;
  // Led by the payload for the number's value and by the type for the
  // field, so that the server reads the width the declared type asks for.
  auto as_signed = [&d]() -> int64_t {
    if (auto* i = std::get_if<int64_t>(&d)) return *i;
    if (auto* u = std::get_if<uint64_t>(&d)) return static_cast<int64_t>(*u);
    return 0;
  };
  auto as_unsigned = [&d]() -> uint64_t {
    if (auto* u = std::get_if<uint64_t>(&d)) return *u;
    if (auto* i = std::get_if<int64_t>(&d)) return static_cast<uint64_t>(*i);
    return 0;
  };
  switch (field) {
    case Field::kBool: out->set_bool_value(std::holds_alternative<bool>(d) && std::get<bool>(d)); return;
    case Field::kInt32: out->set_int32_value(static_cast<int32_t>(as_signed())); return;
    case Field::kUint32: out->set_uint32_value(static_cast<uint32_t>(as_unsigned())); return;
    case Field::kInt64: out->set_int64_value(as_signed()); return;
    case Field::kUint64: out->set_uint64_value(as_unsigned()); return;
    case Field::kFloat: {
      auto* f = std::get_if<float>(&d);
      auto* g = std::get_if<double>(&d);
      // A double payload under Float is narrowed to float.
      out->set_float_value(f ? *f : g ? static_cast<float>(*g) : 0.0f);
      return;
    }
    case Field::kDouble: {
      auto* f = std::get_if<float>(&d);
      auto* g = std::get_if<double>(&d);
      // A float payload under Double is widened.
      out->set_double_value(g ? *g : f ? *f : 0.0);
      return;
    }
    case Field::kBytes:
    case Field::kText: {
      auto* s = std::get_if<std::string>(&d);
      // A non-string payload sends an empty string. The temporary lives as long as the reference
      // bound to it.
      const std::string& text = s ? *s : std::string();
      if (field == Field::kBytes) {
        out->set_bytes_value(text);
      } else {
        out->set_text_value(text);
      }
      return;
    }
    case Field::k128: {
      // Uuid and Decimal are both carried as two 64-bit halves; a payload other than Int128 sends
      // zero.
      Int128 x = std::holds_alternative<Int128>(d) ? std::get<Int128>(d) : Int128{};
      out->set_low_128(x.low);
      out->set_high_128(x.high);
      return;
    }
    case Field::kNull: out->set_null_flag_value(google::protobuf::NULL_VALUE); return;
  }
}

// An integer field of either sign, for readers that accept any width.
bool ReadInteger(const Ydb::Value& v, int64_t& out) {
  // A uint64 is cast, so 2^63 reads as -2^63.
  switch (v.value_case()) {
    case Ydb::Value::kInt32Value: out = v.int32_value(); return true;
    case Ydb::Value::kUint32Value: out = v.uint32_value(); return true;
    case Ydb::Value::kInt64Value: out = v.int64_value(); return true;
    case Ydb::Value::kUint64Value: out = static_cast<int64_t>(v.uint64_value()); return true;
    default: return false;
  }
}

// Accepts any integer width for integer types, and either float or double for floating types, so
// an answer in another width still decodes. When the field does not match it returns false and
// leaves out.data unchanged, except for Null.
bool DecodeBase(const Ydb::Value& v, Field field, TypedValue& out) {
  int64_t i = 0;
  switch (field) {
    case Field::kBool:
      if (v.value_case() != Ydb::Value::kBoolValue) return false;
      out.data = v.bool_value();
      return true;
    case Field::kInt32:
    case Field::kInt64:
      if (!ReadInteger(v, i)) return false;
      out.data = i;
      return true;
    case Field::kUint32:
    case Field::kUint64:
      // A uint64 is read directly to keep values above the int64 range. Other widths pass through
      // ReadInteger and are cast back, so an int32 of -1 becomes 2^64-1.
      if (v.value_case() == Ydb::Value::kUint64Value) {
        out.data = v.uint64_value();
        return true;
      }
      if (!ReadInteger(v, i)) return false;
      out.data = static_cast<uint64_t>(i);
      return true;
    case Field::kFloat:
      if (v.value_case() == Ydb::Value::kFloatValue) {
        out.data = v.float_value();
      } else if (v.value_case() == Ydb::Value::kDoubleValue) {
        out.data = static_cast<float>(v.double_value());
      } else {
        return false;
      }
      return true;
    case Field::kDouble:
      if (v.value_case() == Ydb::Value::kDoubleValue) {
        out.data = v.double_value();
      } else if (v.value_case() == Ydb::Value::kFloatValue) {
        out.data = static_cast<double>(v.float_value());
      } else {
        return false;
      }
      return true;
    case Field::kBytes:
    case Field::kText: {
      // Text and bytes are each accepted for either kind.
      const std::string* s = v.value_case() == Ydb::Value::kTextValue    ? &v.text_value()
                             : v.value_case() == Ydb::Value::kBytesValue ? &v.bytes_value()
                                                                         : nullptr;
      if (s == nullptr) return false;
      // Reuses the string the row held before.
      if (auto* old = std::get_if<std::string>(&out.data)) {
        old->assign(*s);
      } else {
        out.data = *s;
      }
      return true;
    }
    case Field::k128:
      // Only the low_128 case is checked; the high half is read together with it.
      if (v.value_case() != Ydb::Value::kLow128) return false;
      out.data = Int128{v.low_128(), v.high_128()};
      return true;
    // data is set to monostate even when the field turns out not to be the null flag.
    case Field::kNull: out.data = std::monostate{}; return v.value_case() == Ydb::Value::kNullFlagValue;
  }
  // Reached only for a Field value outside the enumerators.
  return false;
}

// Walks depth first, parents before children, skipping empty messages but still descending into
// them. For example, a root "a" with children "" and "b" gives "a; b".
void AppendIssues(std::string& out, const Issues& issues) {
  for (const Ydb::Issue::IssueMessage& issue : issues) {
    if (!issue.message().empty()) {
      if (!out.empty()) out += "; ";
      out += issue.message();
    }
    AppendIssues(out, issue.issues());
  }
}

}  // namespace

// Each optional layer moves out to the item of a new optional_type, so optional 2 with Int32 gives
// Optional<Optional<Int32>>. The primitive, Decimal or Null is then written at the innermost
// level.
void EncodeType(const Type& t, Ydb::Type* out) {
  for (int i = 0; i < t.optional; ++i) out = out->mutable_optional_type()->mutable_item();
  if (t.id == TypeId::kDecimal) {
    out->mutable_decimal_type()->set_precision(t.precision);
    out->mutable_decimal_type()->set_scale(t.scale);
  } else if (t.id == TypeId::kNull) {
    out->set_null_type(google::protobuf::NULL_VALUE);
  } else {
    out->set_type_id(Of(t.id).wire);
  }
}

// Counts the optional layers, then resolves the innermost type. Containers such as lists and
// structs, and unknown primitive ids, are refused. The error names the whole type as TypeText
// renders it, Optional wrappers included.
Result<Type> DecodeType(const Ydb::Type& t) {
  const Ydb::Type* cur = &t;
  uint8_t layers = 0;
  while (cur->type_case() == Ydb::Type::kOptionalType) {
    cur = &cur->optional_type().item();
    ++layers;
  }
  Type out;
  switch (cur->type_case()) {
    case Ydb::Type::kTypeId: {
      const Primitive* p = OfWire(cur->type_id());
      if (p == nullptr) return Fail(fmt::format("unsupported YDB type {}", TypeText(t)));
      out = Type::Of(p->id);
      break;
    }
    case Ydb::Type::kDecimalType:
      // Precision and scale are narrowed to uint8_t.
      out = Type::Decimal(static_cast<uint8_t>(cur->decimal_type().precision()),
                          static_cast<uint8_t>(cur->decimal_type().scale()));
      break;
    case Ydb::Type::kNullType: out = Type::Of(TypeId::kNull); break;
    default: return Fail(fmt::format("unsupported YDB type {}", TypeText(t)));
  }
  out.optional = layers;
  return out;
}

// Renders any wire type recursively for messages, including containers the decoder refuses.
// Primitive names come from Type::Text, and an unknown id shows as Unknown followed by its number.
std::string TypeText(const Ydb::Type& t) {
  auto list = [](const auto& items) {
    std::string out;
    for (const Ydb::Type& item : items) out += (out.empty() ? "" : ",") + TypeText(item);
    return out;
  };
  auto members = [](const Ydb::StructType& s) {
    std::string out;
    for (const Ydb::StructMember& m : s.members())
      out += (out.empty() ? "" : ",") + m.name() + ":" + TypeText(m.type());
    return out;
  };
  switch (t.type_case()) {
    case Ydb::Type::kTypeId: {
      const Primitive* p = OfWire(t.type_id());
      return p != nullptr ? Type::Of(p->id).Text() : fmt::format("Unknown({})", static_cast<int>(t.type_id()));
    }
    case Ydb::Type::kDecimalType:
      return fmt::format("Decimal({},{})", t.decimal_type().precision(), t.decimal_type().scale());
    case Ydb::Type::kOptionalType: return "Optional<" + TypeText(t.optional_type().item()) + ">";
    case Ydb::Type::kListType: return "List<" + TypeText(t.list_type().item()) + ">";
    case Ydb::Type::kTupleType: return "Tuple<" + list(t.tuple_type().elements()) + ">";
    case Ydb::Type::kStructType: return "Struct<" + members(t.struct_type()) + ">";
    case Ydb::Type::kDictType:
      return "Dict<" + TypeText(t.dict_type().key()) + "," + TypeText(t.dict_type().payload()) + ">";
    case Ydb::Type::kVariantType:
      // A variant shows its struct members when it has them, and its tuple elements otherwise.
      return "Variant<" +
             (t.variant_type().has_struct_items() ? members(t.variant_type().struct_items())
                                                  : list(t.variant_type().tuple_items().elements())) +
             ">";
    case Ydb::Type::kTaggedType:
      return "Tagged<" + TypeText(t.tagged_type().type()) + ",'" + t.tagged_type().tag() + "'>";
    case Ydb::Type::kVoidType: return "Void";
    case Ydb::Type::kNullType: return "Null";
    case Ydb::Type::kEmptyListType: return "EmptyList";
    case Ydb::Type::kEmptyDictType: return "EmptyDict";
    case Ydb::Type::kPgType: return "pg" + t.pg_type().type_name();
    case Ydb::Type::TYPE_NOT_SET: break;
  }
  return "Unknown";
}

// present_layers says how many outer optional layers are present before the null. For
// Optional<Optional<Int32>>, a null with present_layers 0 writes the null flag at the top; with 1
// it descends into nested_value and writes the flag there; a present 5 descends once and writes
// int32 5 in the nested value. A single Optional gets no nesting at all.
void EncodeValue(const TypedValue& v, Ydb::Value* out) {
  for (uint8_t depth = 0; depth < v.type.optional; ++depth) {
    if (v.IsNull() && depth == v.present_layers) {
      out->set_null_flag_value(google::protobuf::NULL_VALUE);
      return;
    }
    // A present Optional holds its item as it is, unless the item is itself
    // optional: then it is nested, so that an empty inner Optional differs
    // from an empty outer one.
    if (depth + 1 < v.type.optional) out = out->mutable_nested_value();
  }
  // Non-optional values and the innermost present item are written here, and their base type
  // decides the field.
  EncodeBase(v, out);
}

// Mirrors EncodeValue. The first null flag met at depth d ends decoding with present_layers set to
// d and empty data. It descends into nested_value only when the message holds one, so an inner
// item sent without nesting is still read at the current level.
Status DecodeValue(const Ydb::Value& v, const Type& t, TypedValue& out) {
  out.type = t;
  out.present_layers = 0;
  const Ydb::Value* cur = &v;
  for (uint8_t depth = 0; depth < t.optional; ++depth) {
    if (cur->value_case() == Ydb::Value::kNullFlagValue) {
      out.data = std::monostate{};
      out.present_layers = depth;
      return Ok();
    }
    if (depth + 1 < t.optional && cur->value_case() == Ydb::Value::kNestedValue) cur = &cur->nested_value();
  }
  // For a present value present_layers stays 0, so it carries meaning only for nulls.
  if (!DecodeBase(*cur, Of(t.id).field, out)) return Fail(fmt::format("value does not fit type {}", t.Text()));
  return Ok();
}

// Builds a List<Struct> parameter. The member names and types become the struct type in order, and
// each row becomes a struct value whose items are matched to members by position, so every row
// must list its values in member order.
void EncodeRowList(const RowList& rows, Ydb::TypedValue* out) {
  Ydb::StructType* st = out->mutable_type()->mutable_list_type()->mutable_item()->mutable_struct_type();
  for (const auto& [name, type] : rows.members) {
    Ydb::StructMember* m = st->add_members();
    m->set_name(name);
    EncodeType(type, m->mutable_type());
  }
  Ydb::Value* list = out->mutable_value();
  for (const std::vector<TypedValue>& row : rows.rows) {
    Ydb::Value* item = list->add_items();
    for (const TypedValue& v : row) EncodeValue(v, item->add_items());
  }
}

// Joins all issues, nested ones included, with "; ". The result is empty when no issue carries a
// message.
std::string IssuesText(const Issues& issues) {
  std::string out;
  AppendIssues(out, issues);
  return out;
}

// SUCCESS is Ok, and each listed code maps one to one with the issue text as its message. Any
// other code becomes a client internal error that names the number, with the issues appended after
// "; " when there are any.
Status CheckStatus(Ydb::StatusIds::StatusCode status, const Issues& issues) {
  static constexpr std::pair<Ydb::StatusIds::StatusCode, StatusCode> kCodes[] = {
      {Ydb::StatusIds::BAD_REQUEST, StatusCode::kBadRequest},
      {Ydb::StatusIds::UNAUTHORIZED, StatusCode::kUnauthorized},
      {Ydb::StatusIds::INTERNAL_ERROR, StatusCode::kInternalError},
      {Ydb::StatusIds::ABORTED, StatusCode::kAborted},
      {Ydb::StatusIds::UNAVAILABLE, StatusCode::kUnavailable},
      {Ydb::StatusIds::OVERLOADED, StatusCode::kOverloaded},
      {Ydb::StatusIds::SCHEME_ERROR, StatusCode::kSchemeError},
      {Ydb::StatusIds::GENERIC_ERROR, StatusCode::kGenericError},
      {Ydb::StatusIds::TIMEOUT, StatusCode::kTimeout},
      {Ydb::StatusIds::BAD_SESSION, StatusCode::kBadSession},
      {Ydb::StatusIds::PRECONDITION_FAILED, StatusCode::kPreconditionFailed},
      {Ydb::StatusIds::ALREADY_EXISTS, StatusCode::kAlreadyExists},
      {Ydb::StatusIds::NOT_FOUND, StatusCode::kNotFound},
      {Ydb::StatusIds::SESSION_EXPIRED, StatusCode::kSessionExpired},
      {Ydb::StatusIds::CANCELLED, StatusCode::kCancelled},
      {Ydb::StatusIds::UNDETERMINED, StatusCode::kUndetermined},
      {Ydb::StatusIds::UNSUPPORTED, StatusCode::kUnsupported},
      {Ydb::StatusIds::SESSION_BUSY, StatusCode::kSessionBusy},
      {Ydb::StatusIds::EXTERNAL_ERROR, StatusCode::kExternalError},
  };
  if (status == Ydb::StatusIds::SUCCESS) return Ok();
  // Linear search over the 19 listed codes.
  for (const auto& [wire, code] : kCodes) {
    if (wire == status) return Fail(ClientFailure(code, IssuesText(issues)));
  }
  std::string text = fmt::format("unknown status {}", static_cast<int>(status));
  if (std::string rest = IssuesText(issues); !rest.empty()) text += "; " + rest;
  return Fail(ClientFailure(StatusCode::kClientInternalError, std::move(text)));
}

Error TransportFailure(const grpc::Status& status) {
  // gRPC codes without a client code of their own become a client internal error carrying gRPC's
  // message.
  StatusCode code = StatusCode::kClientInternalError;
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE: code = StatusCode::kTransportUnavailable; break;
    case grpc::StatusCode::DEADLINE_EXCEEDED: code = StatusCode::kClientDeadlineExceeded; break;
    case grpc::StatusCode::CANCELLED: code = StatusCode::kClientCancelled; break;
    case grpc::StatusCode::UNAUTHENTICATED: code = StatusCode::kClientUnauthenticated; break;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      // A message over the size limit is as large the next time.
      if (status.error_message().find("larger than max") != std::string::npos) {
        return Final(ClientFailure(StatusCode::kClientResourceExhausted, status.error_message()));
      }
      // Other exhaustion keeps the plain code, without Final.
      code = StatusCode::kClientResourceExhausted;
      break;
    default: break;
  }
  return ClientFailure(code, status.error_message());
}

}  // namespace pelk::db::ydb::wire
