// XML row writer: a declaration and a root element, one element per row with
// one child element per column, and the closing root tag on Close.  Element
// names are escaped but not otherwise changed; values are written by
// formatXMLValue.
//
// Not safe to share between threads; it belongs to one request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/io.h"
#include "exporter/row_writer.h"

namespace pelk::exporter {

class XMLWriter final : public RowWriter {
 public:
  // Empty root or row names keep "root" and "row".  `w` must outlive the writer.
  XMLWriter(common::Output& w, std::string root_name, std::string row_name, std::string indent);
  XMLWriter(const XMLWriter&) = delete;
  XMLWriter& operator=(const XMLWriter&) = delete;

  // Keeps the column names; the type names are not used.
  Status Init(const std::vector<std::string>& columns, const std::vector<std::string>& types) override;
  // The declaration and the opening root tag, then a flush; only the first
  // call writes.  A failed write is returned.
  Status WriteHeader() override;
  // Writes the header first if needed, then the whole row in one write and a
  // flush.  Values beyond the columns are dropped; a null is an empty element.
  Status WriteRow(const std::vector<Value>& row) override;
  // The closing root tag and a flush; only the first call writes (also when
  // no header was written).
  Status Close() override;

 private:
  Status Flush();

  common::Output& w_;
  std::vector<std::string> columns_;  // escaped
  std::string root_;                  // escaped
  std::string row_;                   // escaped
  std::string indent_;
  bool started_ = false;
  bool closed_ = false;
};

std::unique_ptr<XMLWriter> NewXMLWriterWithOptions(common::Output& w, std::string root_name, std::string row_name,
                                                   std::string indent);

}  // namespace pelk::exporter
