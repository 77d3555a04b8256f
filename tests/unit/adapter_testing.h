// Helpers shared by the tests of the database adapters that run against a
// real server: the server's settings from the environment, a row writer that
// records what it is given, and readable error chains.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "exporter/row_writer.h"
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

}  // namespace pelk::db::testing
