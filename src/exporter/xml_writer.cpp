/*
 * Writes rows as XML text to an output, flushing after the header, each row and the closing tag
 * whenever the output can flush. Root, row and column names are escaped once, at construction and
 * in Init, so each row only escapes its values through formatXMLValue. The started_ and closed_
 * flags make the header and the closing tag write once each, and WriteRow writes the header itself
 * if it has not been written yet.
 */
#include "exporter/xml_writer.h"

#include <algorithm>

#include "exporter/normalize.h"

namespace pelk::exporter {

XMLWriter::XMLWriter(common::Output& w, std::string root_name, std::string row_name, std::string indent)
    : w_(w),
      root_(xmlEscape(root_name.empty() ? "root" : root_name)),
      row_(xmlEscape(row_name.empty() ? "row" : row_name)),
      indent_(std::move(indent)) {}

Status XMLWriter::Init(const std::vector<std::string>& columns, const std::vector<std::string>&) {
  columns_.clear();
  for (const std::string& c : columns) columns_.push_back(xmlEscape(c));
  return Ok();
}

Status XMLWriter::WriteHeader() {
  if (started_) return Ok();
  started_ = true;
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The root tag takes one indent.
  head += indent_ + "<" + root_ + ">\n";
  if (auto s = w_.Write(head); !s) return s;
  return Flush();
}

Status XMLWriter::WriteRow(const std::vector<Value>& row) {
  if (!started_) {
    if (auto s = WriteHeader(); !s) return s;
  }
  // Rows sit one level below the root, so they take the indent twice; without
  // an indent the whole row stays on one line.
  const std::string pad = indent_ + indent_;
  // With indent "  ", a row is "    <row>\n    <id>1</id>\n    </row>\n"; with an empty indent it
  // is "<row><id>1</id></row>\n".
  const char* nl = indent_.empty() ? "" : "\n";
  std::string buf;
  buf.reserve(256);
  buf += pad + "<" + row_ + ">" + nl;
  // Extra values are dropped, and columns with no value get no element.
  size_t n = std::min(row.size(), columns_.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& col = columns_[i];
    buf += pad;
    buf += '<';
    buf += col;
    buf += '>';
    buf += formatXMLValue(row[i]);
    buf += "</";
    buf += col;
    buf += '>';
    buf += nl;
  }
  buf += pad + "</" + row_ + ">\n";
  if (auto s = w_.Write(buf); !s) return s;
  return Flush();
}

Status XMLWriter::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (auto s = w_.Write(indent_ + "</" + root_ + ">\n"); !s) return s;
  return Flush();
}

Status XMLWriter::Flush() {
  // An output that cannot flush counts as flushed.
  if (!w_.CanFlush()) return Ok();
  return w_.Flush();
}

std::unique_ptr<XMLWriter> NewXMLWriterWithOptions(common::Output& w, std::string root_name, std::string row_name,
                                                   std::string indent) {
  return std::make_unique<XMLWriter>(w, std::move(root_name), std::move(row_name), std::move(indent));
}

}  // namespace pelk::exporter
