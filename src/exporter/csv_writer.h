// CSV row writer: a byte-order mark, a header line of the column names, then
// one line per row whose cells are JSON texts (strings in double quotes with
// JSON escapes, null as null) separated by the delimiter.  There is no CSV
// quoting: a consumer reads each cell as JSON.
//
// Not safe to share between threads; it belongs to one request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/io.h"
#include "exporter/row_writer.h"

namespace pelk::exporter {

class CSVWriter final : public RowWriter {
 public:
  // Writes the UTF-8 byte-order mark to `w` at once.  `w` must outlive the writer.
  CSVWriter(common::Output& w, char32_t delimiter);
  CSVWriter(const CSVWriter&) = delete;
  CSVWriter& operator=(const CSVWriter&) = delete;

  // Keeps the column names; the type names are not used.
  Status Init(const std::vector<std::string>& columns, const std::vector<std::string>& types) override;
  // The column names as they are, delimited, and a line feed.  Does not flush.
  Status WriteHeader() override;
  // One line of JSON cells (HTML escaping on), then a flush.  A value the JSON
  // encoder cannot write (NaN, infinities) ends the line early and is returned;
  // a failed write or flush is returned as well.
  Status WriteRow(const std::vector<Value>& row) override;
  // Flushes; may be called again.
  Status Close() override;

 private:
  Status Flush();

  common::Output& w_;
  std::vector<std::string> headers_;
  std::string delimiter_;
  std::string line_;  // reused for every row
};

std::unique_ptr<CSVWriter> NewCSVWriterWithDelimiter(common::Output& w, char32_t delimiter);

}  // namespace pelk::exporter
