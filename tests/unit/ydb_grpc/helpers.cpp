/*
 * Builds the inputs the YDB client's tests share: a table of every primitive type with its wire
 * field and id, values wrapped in Optional layers, deadlines, connection settings for the fake
 * server, an unused loopback port, a polling wait, a one-column fake table and a throwaway
 * certificate. PrimitiveCases feeds AllValues, and Opt adds the Optional layers for both. Apart
 * from the case table, which is built once, the helpers keep no state between calls.
 */
#include "helpers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/ydb/grpc/wire.h"

namespace pelk::db::ydb {

const std::vector<PrimitiveCase>& PrimitiveCases() {
  using V = Ydb::Value;
  using T = Ydb::Type;
  // Built on the first call and returned by reference, so callers may keep it. Signed cases use
  // each type's minimum and unsigned cases its maximum, so an Int8 of -128 in int32_value or a
  // Uint8 of 255 in uint32_value shows that sign and width survive the wider field. The Uuid case
  // must stay last, because a wire test reads it with back().
  static const std::vector<PrimitiveCase> cases = {
      {TypedValue::Bool(true), V::kBoolValue, T::BOOL},
      {TypedValue::Signed(TypeId::kInt8, -128), V::kInt32Value, T::INT8},
      {TypedValue::Signed(TypeId::kInt16, -32768), V::kInt32Value, T::INT16},
      {TypedValue::Signed(TypeId::kInt32, -2147483648LL), V::kInt32Value, T::INT32},
      {TypedValue::Signed(TypeId::kInt64, INT64_MIN), V::kInt64Value, T::INT64},
      {TypedValue::Unsigned(TypeId::kUint8, 255), V::kUint32Value, T::UINT8},
      {TypedValue::Unsigned(TypeId::kUint16, 65535), V::kUint32Value, T::UINT16},
      {TypedValue::Unsigned(TypeId::kUint32, 4294967295ULL), V::kUint32Value, T::UINT32},
      {TypedValue::Unsigned(TypeId::kUint64, UINT64_MAX), V::kUint64Value, T::UINT64},
      {TypedValue::Float(1.5f), V::kFloatValue, T::FLOAT},
      {TypedValue::Double(-2.25), V::kDoubleValue, T::DOUBLE},
      {TypedValue::Unsigned(TypeId::kDate, 19783), V::kUint32Value, T::DATE},
      {TypedValue::Signed(TypeId::kDate32, -719162), V::kInt32Value, T::DATE32},
      {TypedValue::Unsigned(TypeId::kDatetime, 1709251200), V::kUint32Value, T::DATETIME},
      {TypedValue::Signed(TypeId::kDatetime64, -62135596800LL), V::kInt64Value, T::DATETIME64},
      {TypedValue::Unsigned(TypeId::kTimestamp, 1709251200123456ULL), V::kUint64Value, T::TIMESTAMP},
      {TypedValue::Signed(TypeId::kTimestamp64, -1), V::kInt64Value, T::TIMESTAMP64},
      {TypedValue::Signed(TypeId::kInterval, -86400000000LL), V::kInt64Value, T::INTERVAL},
      {TypedValue::Signed(TypeId::kInterval64, 5), V::kInt64Value, T::INTERVAL64},
      {TypedValue::Text(TypeId::kTzDate, "2024-03-01,Europe/Moscow"), V::kTextValue, T::TZ_DATE},
      {TypedValue::Text(TypeId::kTzDatetime, "2024-03-01T10:00:00,UTC"), V::kTextValue, T::TZ_DATETIME},
      {TypedValue::Text(TypeId::kTzTimestamp, "2024-03-01T10:00:00.5,UTC"), V::kTextValue, T::TZ_TIMESTAMP},
      {TypedValue::Text(TypeId::kString, std::string("\0\xff", 2)), V::kBytesValue, T::STRING},
      {TypedValue::Utf8("Äpfel"), V::kTextValue, T::UTF8},
      {TypedValue::Text(TypeId::kYson, "{a=1}"), V::kBytesValue, T::YSON},
      {TypedValue::Text(TypeId::kJson, R"({"a":1})"), V::kTextValue, T::JSON},
      {TypedValue::Text(TypeId::kJsonDocument, "[1]"), V::kTextValue, T::JSON_DOCUMENT},
      {TypedValue::Text(TypeId::kDyNumber, ".1e2"), V::kTextValue, T::DYNUMBER},
      {TypedValue::Uuid(Int128{0x0123456789abcdefULL, 0xfedcba9876543210ULL}), V::kLow128, T::UUID},
  };
  return cases;
}

TypedValue Opt(TypedValue v, int layers) {
  // Only the type gains layers and the value's other fields are untouched, so with layers 0 the
  // value comes back as it was.
  for (int i = 0; i < layers; ++i) v.type = v.type.Optional();
  return v;
}

std::vector<TypedValue> AllValues() {
  std::vector<TypedValue> out;
  for (const PrimitiveCase& c : PrimitiveCases()) out.push_back(c.value);
  out.push_back(TypedValue::Decimal(Int128{12345, 0}, 22, 9));
  out.push_back(Opt(TypedValue::Signed(TypeId::kInt32, 7)));
  out.push_back(TypedValue::EmptyOptional(Type::Of(TypeId::kUtf8)));
  out.push_back(Opt(TypedValue::Utf8("deep"), 2));
  TypedValue inner_empty = TypedValue::EmptyOptional(Type::Of(TypeId::kInt64).Optional());
  // Optional<Optional<Int64>> with the outer layer present and the inner one empty; EmptyOptional
  // alone leaves the outer layer empty.
  inner_empty.present_layers = 1;
  out.push_back(inner_empty);
  out.push_back(TypedValue::Null());
  return out;
}

// The deadline is fixed when this is called, so a context built early has less time left by the
// time it is used.
Context Within(std::chrono::milliseconds d) { return Context::Background().WithDeadline(Context::Clock::now() + d); }

ConnectionParams Params(const testing::FakeYdbServer& fake) {
  ConnectionParams p;
  // Plain-text channel, matching a fake server built without tls_cert.
  p.secure = false;
  p.endpoint = fake.Address(0);
  p.database = "/local";
  return p;
}

ClientSettings testSettings() {
  ClientSettings s;
  s.delete_timeout = std::chrono::milliseconds(1000);
  s.call_timeout = std::chrono::milliseconds(5000);
  return s;
}

std::string ClosedAddress() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname reads it back. Closing the socket
  // then leaves nothing listening on that port.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

bool Eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The predicate is tried before any wait, so a condition that is already true returns at once;
  // otherwise it is polled every 10 ms until more than two seconds have passed.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

testing::FakeTable OneColumnTable(int n) {
  testing::FakeTable t;
  Ydb::Column* c = &t.columns.emplace_back();
  c->set_name("id");
  c->mutable_type()->set_type_id(Ydb::Type::INT32);
  // Ids run 1..n in order; an n of zero or less gives the column with no rows.
  for (int i = 1; i <= n; ++i) t.rows.emplace_back().add_items()->set_int32_value(i);
  return t;
}

TestCertificate MakeCertificate() {
  namespace fs = std::filesystem;
  // The process id in the name keeps concurrent test processes apart; repeated calls in one
  // process overwrite the same pair of files.
  fs::path dir = fs::temp_directory_path() / ("pelk-ydb-tls-" + std::to_string(getpid()));
  fs::create_directories(dir);
  TestCertificate c;
  c.path = (dir / "cert.pem").string();
  std::string key = (dir / "key.pem").string();
  // -nodes writes the key without a passphrase so the server can load it as plain PEM, and the
  // subjectAltName lets a client verify the name localhost.
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout " +
      key + " -out " + c.path + " >/dev/null 2>&1";
  // If openssl fails or is absent, path is set but pem and key stay empty, and callers check pem
  // before using TLS.
  if (std::system(cmd.c_str()) != 0) return c;
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  c.pem = read(c.path);
  c.key = read(key);
  return c;
}

}  // namespace pelk::db::ydb
