// The tools one datasource offers through MCP, built from the catalogue
// snapshot its API description was built from (openapi::Documents), so
// that a tool's input schema is the very schema the OpenAPI description
// gives the same routine or table.
//
// Each callable routine name is one tool; its overloads share it, and the
// binder picks the overload from the argument names as for a JSON call to
// the RPC endpoint.  With the DML endpoint on come the table tools:
// list_tables and read_rows, and, when writes are allowed, insert_rows,
// update_rows and delete_rows.  Tool names keep to letters, digits, "_" and
// "-", at most 64 characters; a routine name with other characters has
// them replaced by "_", and a name already taken (by a table tool or by an
// earlier routine in name order) gets "_2", "_3"... appended.
//
// A ToolSet is immutable once built; safe to share between threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "openapi/document.h"

namespace pelk::mcp {

enum class ToolKind { kRoutine, kListTables, kReadRows, kInsertRows, kUpdateRows, kDeleteRows };

struct Tool {
  std::string name;
  ToolKind kind = ToolKind::kRoutine;
  std::string routine;  // kRoutine: the routine's name as the catalogue spells it
  // The tool as tools/list describes it: name, title, description,
  // inputSchema, and the hints of "annotations" and "outputSchema" that a
  // revision without them leaves out.
  Value definition;
};

struct ToolOptions {
  bool allow_writes = false;  // offer the three changing table tools
  int64_t max_rows = 1000;    // the largest limit read_rows takes
};

class ToolSet {
 public:
  static std::shared_ptr<const ToolSet> Build(std::shared_ptr<const openapi::Source> src, const ToolOptions& opts);

  // In the order tools/list gives them: table tools first, then routines by name.
  const std::vector<Tool>& Tools() const { return tools_; }
  // The tool named `name`, or nullptr.
  const Tool* Find(std::string_view name) const;
  // The catalogue the tools were built from.
  const openapi::Source& Catalogue() const { return *src_; }

 private:
  std::vector<Tool> tools_;
  std::map<std::string, size_t, std::less<>> index_;
  std::shared_ptr<const openapi::Source> src_;
};

// The tool name a routine name starts from: other characters than letters,
// digits, "_" and "-" replaced by "_", cut to 64 bytes ("_" when empty).
std::string ToolName(std::string_view routine);

// The limit read_rows uses when none is asked for.
inline constexpr int64_t kDefaultRows = 100;

}  // namespace pelk::mcp
