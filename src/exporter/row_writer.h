// Streaming output of result rows.
//
// Calling order: Init once, WriteHeader once, WriteRow once per row, then
// Close.  Adapters call the first three; the endpoint calls Close, possibly
// twice (a second Close does no harm).  A writer belongs to one request and is
// not safe to share between threads.
#pragma once

#include <string>
#include <vector>

#include "json/value.h"
#include "misc/result.h"

namespace pelk::exporter {

class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // Column names and the driver's database type names, same order.
  virtual Status Init(const std::vector<std::string>& columns, const std::vector<std::string>& types) = 0;
  virtual Status WriteHeader() = 0;
  // One row's values in column order.
  virtual Status WriteRow(const std::vector<Value>& row) = 0;
  virtual Status Close() = 0;
};

}  // namespace pelk::exporter
