#include "exporter/csv_writer.h"

#include "json/json.h"

namespace pelk::exporter {
namespace {

std::string Utf8(char32_t c) {
  std::string out;
  json::AppendUtf8(out, c);
  return out;
}

}  // namespace

CSVWriter::CSVWriter(common::Output& w, char32_t delimiter) : w_(w), delimiter_(Utf8(delimiter)) {
  // The mark goes out before the query runs; a failure here shows on the
  // first row's write.
  (void)w_.Write("\xEF\xBB\xBF");
}

Status CSVWriter::Init(const std::vector<std::string>& columns, const std::vector<std::string>&) {
  headers_ = columns;
  return Ok();
}

Status CSVWriter::WriteHeader() {
  std::string line;
  for (size_t i = 0; i < headers_.size(); ++i) {
    if (i > 0) line += delimiter_;
    line += headers_[i];
  }
  line += '\n';
  return w_.Write(line);
}

Status CSVWriter::WriteRow(const std::vector<Value>& row) {
  line_.clear();
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line_ += delimiter_;
    size_t before = line_.size();
    if (auto s = json::Append(line_, row[i]); !s) {
      // The cells before the faulty one are sent, as a reader of the stream
      // would have seen them arrive.
      line_.resize(before);
      (void)w_.Write(line_);
      return s;
    }
  }
  line_ += '\n';
  if (auto s = w_.Write(line_); !s) return s;
  return Flush();
}

Status CSVWriter::Close() { return Flush(); }

Status CSVWriter::Flush() {
  if (!w_.CanFlush()) return Ok();
  return w_.Flush();
}

std::unique_ptr<CSVWriter> NewCSVWriterWithDelimiter(common::Output& w, char32_t delimiter) {
  return std::make_unique<CSVWriter>(w, delimiter);
}

}  // namespace pelk::exporter
