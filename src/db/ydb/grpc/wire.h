// Conversions between the client interface's types (db/ydb/types.h,
// db/ydb/status.h) and YDB's own messages.
//
// Types and values follow YDB's physical layout of a value: each primitive
// type travels in one field of Ydb.Value (Int8 to Int32 and Date32 in
// int32_value, Date and Datetime in uint32_value, Timestamp in uint64_value,
// Interval and the 64-bit date types in int64_value, String and Yson in
// bytes_value, the other text types in text_value, Decimal and Uuid in the
// two 128-bit halves), an empty Optional is null_flag_value, and a present
// Optional whose item is itself optional wraps the item in nested_value.
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include <grpcpp/support/status.h>

#include "db/ydb/client.h"
#include "db/ydb/status.h"
#include "db/ydb/types.h"
#include "misc/result.h"
#include "protos/ydb_issue_message.pb.h"
#include "protos/ydb_status_codes.pb.h"
#include "protos/ydb_value.pb.h"

namespace pelk::db::ydb::wire {

using Issues = google::protobuf::RepeatedPtrField<Ydb::Issue::IssueMessage>;

// The YDB type message of `t`.
void EncodeType(const Type& t, Ydb::Type* out);
// `t` as a Type; "unsupported YDB type %s" with its YQL text for the types
// a Type cannot hold (containers, Pg types).
Result<Type> DecodeType(const Ydb::Type& t);
// The YQL text of any YDB type: "Optional<Utf8>", "Decimal(22,9)",
// "List<Int32>", "Struct<a:Int32,b:Utf8>".
std::string TypeText(const Ydb::Type& t);

// `v` in YDB's physical layout.
void EncodeValue(const TypedValue& v, Ydb::Value* out);
// `rows` as a parameter of type List<Struct<...>>: the members in order,
// each row a value with one item per member.
void EncodeRowList(const RowList& rows, Ydb::TypedValue* out);
// `v` read as a value of type `t` into `out` (its string storage reused).
// Fails with "value does not fit type %s" when the field set in `v` cannot
// hold a `t`.
Status DecodeValue(const Ydb::Value& v, const Type& t, TypedValue& out);

// The issue messages of a reply, depth first, joined by "; ".
std::string IssuesText(const Issues& issues);
// A failed reply: its status and issues as a ClientError; Ok for SUCCESS.
Status CheckStatus(Ydb::StatusIds::StatusCode status, const Issues& issues);
// A failed gRPC call as a ClientError: UNAVAILABLE is TRANSPORT_UNAVAILABLE;
// DEADLINE_EXCEEDED, CANCELLED, UNAUTHENTICATED and RESOURCE_EXHAUSTED are
// the matching CLIENT_* statuses (a message over the size limit marked
// Final, since it is not retried); every other code CLIENT_INTERNAL_ERROR.
Error TransportFailure(const grpc::Status& status);

}  // namespace pelk::db::ydb::wire
