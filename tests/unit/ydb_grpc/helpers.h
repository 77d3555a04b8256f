// What the YDB client's tests share: values of every type, contexts,
// connection parameters for the fake server, and a throwaway certificate.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "db/ydb/grpc/grpc_client.h"
#include "fake_server.h"
#include "protos/ydb_value.pb.h"

namespace pelk::db::ydb {

// A value of each primitive type, the field of Ydb.Value it travels in and
// its type's id on the wire.
struct PrimitiveCase {
  TypedValue value;
  Ydb::Value::ValueCase field;
  Ydb::Type::PrimitiveTypeId wire_id;
};
const std::vector<PrimitiveCase>& PrimitiveCases();

// `v` inside `layers` more Optional layers.
TypedValue Opt(TypedValue v, int layers = 1);
// The primitive values, a Decimal, optionals present and empty at several
// depths, and the NULL literal.
std::vector<TypedValue> AllValues();

// A context that ends after `d`.
Context Within(std::chrono::milliseconds d);
// Plain connection parameters for the fake's first endpoint, database "/local".
ConnectionParams Params(const testing::FakeYdbServer& fake);
// Settings with short deadlines for tests.
ClientSettings testSettings();
// A loopback address where nothing listens.
std::string ClosedAddress();
// Whether `pred` becomes true within two seconds.
bool Eventually(const std::function<bool()>& pred);
// A table "id Int32" with ids 1..n.
testing::FakeTable OneColumnTable(int n);

struct TestCertificate {
  std::string path;  // the certificate's PEM file, for "caFile"
  std::string pem;   // empty when openssl is not there
  std::string key;
};
// A self-signed certificate for "localhost", made by the openssl program.
TestCertificate MakeCertificate();

}  // namespace pelk::db::ydb
