// Types, values and statuses in YDB's own messages, checked field by field
// against the classes generated from YDB's API descriptors.
#include <gtest/gtest.h>

#include "db/ydb/grpc/wire.h"
#include "helpers.h"

namespace pelk::db::ydb {
namespace {

TEST(Wire, EveryPrimitiveTravelsInItsFieldAndComesBack) {
  // For each primitive, checks the wire type id, the decoded type, the type's text, the Ydb.Value
  // field the value lands in, and that decoding gives back an equal value.
  for (const PrimitiveCase& c : PrimitiveCases()) {
    const std::string name = c.value.type.Text();
    Ydb::Type t;
    wire::EncodeType(c.value.type, &t);
    EXPECT_EQ(t.type_id(), c.wire_id) << name;
    Result<Type> back_type = wire::DecodeType(t);
    ASSERT_TRUE(back_type) << name;
    EXPECT_EQ(*back_type, c.value.type);
    // The wire type's text must match the client's own Type::Text, so messages read the same
    // whichever side produced them.
    EXPECT_EQ(wire::TypeText(t), name);

    Ydb::Value v;
    wire::EncodeValue(c.value, &v);
    EXPECT_EQ(v.value_case(), c.field) << name;
    TypedValue back;
    ASSERT_TRUE(wire::DecodeValue(v, c.value.type, back)) << name;
    EXPECT_EQ(back, c.value) << name;
  }
}

TEST(Wire, DecimalAndUuidUseBothHalves) {
  // The low half holds -12345 as a uint64 and the high half is all ones, so the 128-bit integer is
  // -12345 in two's complement. With scale 9 this reads -12345 × 10^-9, which is -0.000012345.
  TypedValue d = TypedValue::Decimal(Int128{static_cast<uint64_t>(-12345), UINT64_MAX}, 22, 9);
  Ydb::TypedValue p;
  wire::EncodeType(d.type, p.mutable_type());
  wire::EncodeValue(d, p.mutable_value());
  EXPECT_EQ(p.type().decimal_type().precision(), 22u);
  EXPECT_EQ(p.type().decimal_type().scale(), 9u);
  EXPECT_EQ(wire::TypeText(p.type()), "Decimal(22,9)");
  // Each half of the 128-bit value travels in its own field, with no sign folded into either.
  EXPECT_EQ(p.value().low_128(), static_cast<uint64_t>(-12345));
  EXPECT_EQ(p.value().high_128(), UINT64_MAX);
  TypedValue back;
  ASSERT_TRUE(wire::DecodeValue(p.value(), d.type, back));
  EXPECT_EQ(back, d);
  EXPECT_EQ(ToValue(back).AsDecimal().text, "-0.000012345");

  // Takes the Uuid case from the end of PrimitiveCases, so that case has to stay last.
  TypedValue u = PrimitiveCases().back().value;
  Ydb::Value v;
  wire::EncodeValue(u, &v);
  EXPECT_EQ(v.low_128(), 0x0123456789abcdefULL);
  EXPECT_EQ(v.high_128(), 0xfedcba9876543210ULL);
}

TEST(Wire, OptionalsAtAnyDepth) {
  const Type i32 = Type::Of(TypeId::kInt32);
  struct Nested {
    TypedValue value;
    std::string wire;  // the Ydb.Value in text format
  };
  TypedValue just_nothing = TypedValue::EmptyOptional(i32.Optional());  // Optional<Optional<Int32>>, outer empty
  TypedValue inner_empty = just_nothing;
  inner_empty.present_layers = 1;  // outer present, inner empty
  TypedValue deep_empty = TypedValue::EmptyOptional(i32.Optional().Optional());
  deep_empty.present_layers = 2;
  // The first Optional layer adds no wrapper: a present value sits straight in its primitive
  // field. Each further present layer adds one nested_value, and an empty layer ends in
  // null_flag_value. Optional<Int32> holding 7 gives int32_value: 7, and two layers give
  // nested_value { int32_value: 7 }. An empty outer layer gives a bare null flag at any depth, as
  // does the NULL literal.
  const std::vector<Nested> cases = {
      {Opt(TypedValue::Signed(TypeId::kInt32, 7)), "int32_value: 7"},
      {TypedValue::EmptyOptional(i32), "null_flag_value: NULL_VALUE"},
      {Opt(TypedValue::Signed(TypeId::kInt32, 7), 2), "nested_value { int32_value: 7 }"},
      {just_nothing, "null_flag_value: NULL_VALUE"},
      {inner_empty, "nested_value { null_flag_value: NULL_VALUE }"},
      {deep_empty, "nested_value { nested_value { null_flag_value: NULL_VALUE } }"},
      {TypedValue::Null(), "null_flag_value: NULL_VALUE"},
  };
  for (const Nested& c : cases) {
    Ydb::Value v;
    wire::EncodeValue(c.value, &v);
    EXPECT_EQ(v.ShortDebugString(), c.wire) << c.value.type.Text();
    TypedValue back;
    ASSERT_TRUE(wire::DecodeValue(v, c.value.type, back)) << c.value.type.Text();
    EXPECT_EQ(back, c.value) << c.wire;
  }
  Ydb::Type t;
  wire::EncodeType(deep_empty.type, &t);
  EXPECT_EQ(wire::TypeText(t), "Optional<Optional<Optional<Int32>>>");
  // DecodeType counts the Optional wrappers, three here, rather than keeping them nested.
  EXPECT_EQ(wire::DecodeType(t)->optional, 3);
  Ydb::Type null_type;
  wire::EncodeType(Type::Of(TypeId::kNull), &null_type);
  // The Null type is sent as its own null_type field, not as a primitive type id.
  EXPECT_TRUE(null_type.has_null_type());
}

TEST(Wire, ContainerTypesHaveTextButNoValues) {
  Ydb::Type list;
  list.mutable_list_type()->mutable_item()->set_type_id(Ydb::Type::INT32);
  Ydb::Type s;
  Ydb::StructMember* m = s.mutable_struct_type()->add_members();
  m->set_name("a");
  *m->mutable_type() = list;
  m = s.mutable_struct_type()->add_members();
  m->set_name("b");
  m->mutable_type()->mutable_optional_type()->mutable_item()->set_type_id(Ydb::Type::UTF8);
  Ydb::Type d;
  d.mutable_dict_type()->mutable_key()->set_type_id(Ydb::Type::UTF8);
  *d.mutable_dict_type()->mutable_payload() = s;
  // TypeText renders containers recursively: struct members as name:type joined by commas, and
  // dict key before payload.
  EXPECT_EQ(wire::TypeText(d), "Dict<Utf8,Struct<a:List<Int32>,b:Optional<Utf8>>>");
  Result<Type> refused = wire::DecodeType(list);
  // Containers can be named in messages but not turned into client types, and the refusal quotes
  // the type's text.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unsupported YDB type List<Int32>");

  Ydb::Value text;
  text.set_text_value("x");
  TypedValue out;
  // A value whose set field does not match the expected type is rejected rather than converted.
  Status st = wire::DecodeValue(text, Type::Of(TypeId::kInt32), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "value does not fit type Int32");
}

TEST(Wire, StatusesCarryTheirNameAndEveryIssue) {
  wire::Issues issues;
  Ydb::Issue::IssueMessage* top = issues.Add();
  top->set_message("Type annotation");
  top->add_issues()->set_message("Column not found: x");
  issues.Add()->set_message("Query compilation failed");
  // Nested issues are flattened depth-first, so a child comes right after its parent and before
  // the next top-level issue, and all are joined with "; ".
  EXPECT_EQ(wire::IssuesText(issues), "Type annotation; Column not found: x; Query compilation failed");

  EXPECT_TRUE(wire::CheckStatus(Ydb::StatusIds::SUCCESS, issues));
  const std::pair<Ydb::StatusIds::StatusCode, const char*> names[] = {
      {Ydb::StatusIds::BAD_REQUEST, "BAD_REQUEST"},
      {Ydb::StatusIds::UNAUTHORIZED, "UNAUTHORIZED"},
      {Ydb::StatusIds::INTERNAL_ERROR, "INTERNAL_ERROR"},
      {Ydb::StatusIds::ABORTED, "ABORTED"},
      {Ydb::StatusIds::UNAVAILABLE, "UNAVAILABLE"},
      {Ydb::StatusIds::OVERLOADED, "OVERLOADED"},
      {Ydb::StatusIds::SCHEME_ERROR, "SCHEME_ERROR"},
      {Ydb::StatusIds::GENERIC_ERROR, "GENERIC_ERROR"},
      {Ydb::StatusIds::TIMEOUT, "TIMEOUT"},
      {Ydb::StatusIds::BAD_SESSION, "BAD_SESSION"},
      {Ydb::StatusIds::PRECONDITION_FAILED, "PRECONDITION_FAILED"},
      {Ydb::StatusIds::ALREADY_EXISTS, "ALREADY_EXISTS"},
      {Ydb::StatusIds::NOT_FOUND, "NOT_FOUND"},
      {Ydb::StatusIds::SESSION_EXPIRED, "SESSION_EXPIRED"},
      {Ydb::StatusIds::CANCELLED, "CANCELLED"},
      {Ydb::StatusIds::UNDETERMINED, "UNDETERMINED"},
      {Ydb::StatusIds::UNSUPPORTED, "UNSUPPORTED"},
      {Ydb::StatusIds::SESSION_BUSY, "SESSION_BUSY"},
      {Ydb::StatusIds::EXTERNAL_ERROR, "EXTERNAL_ERROR"},
  };
  for (const auto& [status, name] : names) {
    // The generated enum names the same status the same way.
    EXPECT_EQ(Ydb::StatusIds::StatusCode_Name(status), name);
    Status st = wire::CheckStatus(status, issues);
    // Each status other than SUCCESS fails with its enum name, then the issue text, and carries a
    // ClientError for callers to find.
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Text(),
              std::string(name) + ": Type annotation; Column not found: x; Query compilation failed");
    ASSERT_NE(st.error().Find<ClientError>(), nullptr);
  }
  // A code outside the enum is reported by number under CLIENT_INTERNAL_ERROR. With no issues,
  // nothing follows the number.
  EXPECT_EQ(wire::CheckStatus(static_cast<Ydb::StatusIds::StatusCode>(400999), {}).error().Text(),
            "CLIENT_INTERNAL_ERROR: unknown status 400999");

  const std::pair<grpc::StatusCode, const char*> transport[] = {
      {grpc::StatusCode::UNAVAILABLE, "TRANSPORT_UNAVAILABLE: m"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "CLIENT_DEADLINE_EXCEEDED: m"},
      {grpc::StatusCode::CANCELLED, "CLIENT_CANCELLED: m"},
      {grpc::StatusCode::UNAUTHENTICATED, "CLIENT_UNAUTHENTICATED: m"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "CLIENT_RESOURCE_EXHAUSTED: m"},
      {grpc::StatusCode::INTERNAL, "CLIENT_INTERNAL_ERROR: m"},
  };
  // Transport failures get their own prefixes: UNAVAILABLE maps to TRANSPORT_UNAVAILABLE and the
  // rest to CLIENT_ names, each followed by the gRPC message.
  for (const auto& [code, text] : transport) EXPECT_EQ(wire::TransportFailure(grpc::Status(code, "m")).Text(), text);
}

}  // namespace
}  // namespace pelk::db::ydb
