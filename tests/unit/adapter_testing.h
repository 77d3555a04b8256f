// Helpers shared by the tests of the database adapters that run against a
// real server: the server's settings from the environment, a row writer that
// records what it is given, readable error chains, and the check that a value
// read from the database is of the JSON Schema its type was documented with.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "exporter/row_writer.h"
#include "json/json.h"
#include "misc/errors.h"

namespace pelk::db::testing {

// An environment variable, "" when unset.
inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class RecordingWriter : public exporter::RowWriter {
 public:
  std::vector<std::string> columns, types;
  std::vector<std::vector<Value>> rows;
  int headers = 0;
  int fail_after = -1;  // WriteRow fails once this many rows were written

  Status Init(const std::vector<std::string>& c, const std::vector<std::string>& t) override {
    columns = c;
    types = t;
    return Ok();
  }
  Status WriteHeader() override {
    ++headers;
    return Ok();
  }
  Status WriteRow(const std::vector<Value>& row) override {
    if (fail_after >= 0 && static_cast<int>(rows.size()) >= fail_after) return Fail("client went away");
    rows.push_back(row);
    return Ok();
  }
  Status Close() override { return Ok(); }
};

// The public code of an error, "" when it carries none.
inline std::string codeOf(const Error& e) {
  const misc::ErrorWrapper* w = misc::FindWrapper(e);
  return w ? w->Code : "";
}

// Every link of an error chain, for failure messages.
inline std::string chain(const Error& e) {
  std::string out;
  for (const ErrorNode* n = e.Node().get(); n != nullptr; n = n->Cause().get()) out += " <- " + n->Text();
  return out;
}

// Whether `v`, as the JSON writers write it, fits `schema` (one of the
// adapters' type schemas; null fits only when `nullable`): integers are ints,
// numbers any number, date-times time points (written in RFC 3339), bytes
// bytes (written in base64), other strings texts, {} anything.  Returns what
// does not fit, or "".
inline std::string misfit(const Value& v, const Value& schema, bool nullable) {
  if (v.IsNull()) return nullable ? "" : "null in a column that is not nullable";
  const Map& m = schema.AsMap();
  if (m.empty()) return "";
  auto field = [&m](const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->second.IsString() ? it->second.AsString() : std::string();
  };
  const std::string type = field("type"), format = field("format");
  bool fits = false;
  if (type == "integer") fits = v.IsInt();
  if (type == "number") fits = v.IsInt() || v.IsDouble() || v.kind() == Value::Kind::kDecimal;
  if (type == "boolean") fits = v.IsBool();
  if (type == "string") {
    fits = format == "date-time" ? v.kind() == Value::Kind::kTime : format == "byte" ? v.IsBytes() : v.IsString();
  }
  return fits ? "" : json::FormatV(v) + " is not " + json::FormatV(schema);
}

}  // namespace pelk::db::testing
