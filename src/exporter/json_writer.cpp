#include "exporter/json_writer.h"

#include <algorithm>
#include <map>

#include "json/json.h"

namespace pelk::exporter {

Status JSONWriter::Init(const std::vector<std::string>& columns, const std::vector<std::string>&) {
  // The member order and the winner among equal names are fixed by the
  // columns, so they are worked out once instead of filling a map per row.
  std::map<std::string, std::vector<size_t>> by_name;
  for (size_t i = 0; i < columns.size(); ++i) by_name[columns[i]].push_back(i);
  members_.clear();
  for (auto& [name, positions] : by_name) {
    Member m;
    json::AppendString(m.key, name, /*html_escape=*/false);
    m.key += ':';
    std::reverse(positions.begin(), positions.end());
    m.columns = std::move(positions);
    members_.push_back(std::move(m));
  }
  return Ok();
}

Status JSONWriter::WriteHeader() { return Ok(); }

Status JSONWriter::WriteRow(const std::vector<Value>& row) {
  line_.assign(1, '{');
  bool first = true;
  for (const Member& m : members_) {
    auto pos = std::find_if(m.columns.begin(), m.columns.end(), [&](size_t c) { return c < row.size(); });
    if (pos == m.columns.end()) continue;
    if (!first) line_ += ',';
    first = false;
    line_ += m.key;
    if (auto s = json::Append(line_, row[*pos], {.html_escape = false}); !s) return s;
  }
  line_ += "}\n";
  if (auto s = w_.Write(line_); !s) return s;
  return Flush();
}

Status JSONWriter::Close() { return Flush(); }

Status JSONWriter::Flush() {
  if (!w_.CanFlush()) return Ok();
  return w_.Flush();
}

std::unique_ptr<JSONWriter> NewJSONWriter(common::Output& w) { return std::make_unique<JSONWriter>(w); }

}  // namespace pelk::exporter
