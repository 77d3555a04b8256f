// A row writer that records every call an adapter makes, for adapter tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exporter/row_writer.h"

namespace pelk::db {

class recordingWriter final : public exporter::RowWriter {
 public:
  std::vector<std::string> columns, types, calls;
  std::vector<std::vector<Value>> rows;
  // WriteRow fails once this many rows are written, as a client that went away.
  size_t fail_after = SIZE_MAX;

  Status Init(const std::vector<std::string>& c, const std::vector<std::string>& t) override {
    columns = c;
    types = t;
    calls.push_back("Init");
    return Ok();
  }
  Status WriteHeader() override {
    calls.push_back("WriteHeader");
    return Ok();
  }
  Status WriteRow(const std::vector<Value>& row) override {
    if (rows.size() >= fail_after) return Fail("client went away");
    rows.push_back(row);
    return Ok();
  }
  Status Close() override {
    calls.push_back("Close");
    return Ok();
  }
};

}  // namespace pelk::db
