// Newline-delimited JSON row writer: one object per row, members sorted by
// column name in byte order, HTML characters left as they are.
//
// Not safe to share between threads; it belongs to one request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/io.h"
#include "exporter/row_writer.h"

namespace pelk::exporter {

class JSONWriter final : public RowWriter {
 public:
  // `w` must outlive the writer.
  explicit JSONWriter(common::Output& w) : w_(w) {}
  JSONWriter(const JSONWriter&) = delete;
  JSONWriter& operator=(const JSONWriter&) = delete;

  // Keeps the column names; of two equal names the later column wins.
  Status Init(const std::vector<std::string>& columns, const std::vector<std::string>& types) override;
  // Writes nothing.
  Status WriteHeader() override;
  // One object and a line feed, then a flush.  Values beyond the columns are
  // dropped; columns beyond the values are left out.  An encoding error (NaN,
  // infinities) writes nothing of the row and is returned, as is a failed write.
  Status WriteRow(const std::vector<Value>& row) override;
  // Flushes; may be called again.
  Status Close() override;

 private:
  struct Member {
    std::string key;              // the column name, already JSON-encoded
    std::vector<size_t> columns;  // positions holding this name, last first
  };

  Status Flush();

  common::Output& w_;
  std::vector<Member> members_;  // sorted by name, built once by Init
  std::string line_;             // reused for every row
};

std::unique_ptr<JSONWriter> NewJSONWriter(common::Output& w);

}  // namespace pelk::exporter
