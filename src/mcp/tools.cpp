/*
 * Builds the tool list of one datasource from a catalogue snapshot. Build adds the table tools
 * first when the catalogue allows DML and marks their names as taken. It then gathers the callable
 * overloads of each routine, sorts the routines by name and gives each one a unique name built
 * from its routine name. Small helpers assemble the JSON schemas: object schemas refuse unknown
 * properties, and each table tool also gets annotations and an outputSchema. The name index is
 * filled last, for Find.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "openapi/schemas.h"

namespace pelk::mcp {
namespace {

// The longest tool name: ToolName cuts to this length, and unique keeps suffixed names within it.
constexpr size_t kMaxName = 64;

Value str(std::string_view description) {
  return Value(Map{{"type", Value("string")}, {"description", Value(description)}});
}

Value object(Map properties, List required) {
  Map m{{"type", Value("object")}, {"properties", Value(std::move(properties))}, {"additionalProperties", Value(false)}};
  // required is left out, rather than given as an empty list, when no property is required.
  if (!required.empty()) m["required"] = Value(std::move(required));
  return Value(std::move(m));
}

Value annotations(bool read_only, bool destructive, bool idempotent) {
  return Value(Map{{"readOnlyHint", Value(read_only)},
                   {"destructiveHint", Value(destructive)},
                   {"idempotentHint", Value(idempotent)},
                   {"openWorldHint", Value(false)}});
}

// The "table" argument, with the names the catalogue holds as its values.
Value tableArg(const openapi::Source& src, bool views) {
  List names;
  for (const db::TableInfo& t : src.Tables) {
    // Only tables that openapi::Reachable accepts are offered; views are included only when
    // `views` is true, which read_rows asks for and the three writing tools do not.
    if (openapi::Reachable(t) && (views || !t.View)) names.push_back(Value(t.Name));
  }
  Value arg = str("The table, as list_tables names it");
  // The enum is set only for a non-empty list, because an empty enum would let no value through.
  if (!names.empty()) arg.AsMap()["enum"] = Value(std::move(names));
  return arg;
}

Value filtersArg() {
  Value one = Value(Map{{"type", Value("string")}});
  // Each filter value may be one string or an array of strings; `one` is copied into both the
  // array's items and the anyOf.
  Value many = Value(Map{{"type", Value("array")}, {"items", one}});
  return Value(Map{
      {"type", Value("object")},
      {"description",
       Value(fmt::format("Conditions by column name, all of which must hold: {{\"id\": \"eq.7\", \"name\": "
                         "\"like.A*\"}}; a list gives one column several conditions. {} The keys \"and\" and \"or\" "
                         "take groups: {{\"or\": \"(qty.eq.0,price.gt.10)\"}}.",
                         openapi::kFilterHelp))},
      {"additionalProperties", Value(Map{{"anyOf", Value(List{one, many})}})},
  });
}

Value output(const char* member, Value schema) {
  return Value(Map{{"type", Value("object")},
                   {"properties", Value(Map{{member, std::move(schema)}})},
                   {"required", Value(List{Value(member)})}});
}

Value objects() { return Value(Map{{"type", Value("array")}, {"items", Value(Map{{"type", Value("object")}})}}); }

Value tool(const std::string& name, std::string title, std::string description, Value input) {
  return Value(Map{{"name", Value(name)},
                   {"title", Value(std::move(title))},
                   {"description", Value(std::move(description))},
                   {"inputSchema", std::move(input)}});
}

std::vector<Tool> tableTools(const openapi::Source& src, const ToolOptions& opts) {
  std::vector<Tool> out;
  // add attaches the hints and the output schema to a definition and records the tool with an
  // empty routine, since table tools name no routine.
  auto add = [&out](ToolKind kind, const char* name, Value def, Value hints, Value result) {
    def.AsMap()["annotations"] = std::move(hints);
    def.AsMap()["outputSchema"] = std::move(result);
    out.push_back(Tool{name, kind, "", std::move(def)});
  };
  add(ToolKind::kListTables, "list_tables",
      tool("list_tables", "List tables",
           "Lists the tables and views of the datasource with their columns: name, database type, JSON Schema of "
           "the value, whether it takes null, and the comment.",
           object({}, {})),
      annotations(true, false, true), output("tables", objects()));

  std::string read = fmt::format(
      "Reads rows of one table or view as JSON objects: the columns of `select` (all by default), the rows that "
      "match `filters`, in `order`, at most `limit` of them (default {}, at most {}), after skipping `offset`.",
      kDefaultRows, opts.max_rows);
  // This note is added only when the catalogue's Kind is "mssql".
  if (src.Kind == "mssql") read += " SQL Server needs an `order` for any row limit, so give one.";
  Map props{
      {"table", tableArg(src, true)},
      {"select", str("Columns to answer, comma-separated; `column:alias` renames, `column::type` casts. Default: all.")},
      {"filters", filtersArg()},
      {"order", str("Order terms, comma-separated: `column`, `column.desc`, `column.asc.nullsfirst`, "
                    "`column.desc.nullslast`.")},
      {"limit", Value(Map{{"type", Value("integer")},
                          {"minimum", Value(int64_t{1})},
                          {"maximum", Value(opts.max_rows)},
                          {"default", Value(std::min(kDefaultRows, opts.max_rows))}})},
      {"offset", Value(Map{{"type", Value("integer")}, {"minimum", Value(int64_t{0})}})},
  };
  add(ToolKind::kReadRows, "read_rows", tool("read_rows", "Read rows", read, object(std::move(props), {Value("table")})),
      annotations(true, false, true), output("rows", objects()));
  // Without allow_writes, only list_tables and read_rows are offered.
  if (!opts.allow_writes) return out;

  // affected_rows may be an integer or null.
  Value affected = output("affected_rows", Value(Map{{"type", Value(List{Value("integer"), Value("null")})}}));
  Value rows = objects();
  rows.AsMap()["minItems"] = Value(int64_t{1});
  rows.AsMap()["description"] = Value("The rows, one object of column values each; a column a row leaves out is null");
  add(ToolKind::kInsertRows, "insert_rows",
      tool("insert_rows", "Insert rows", "Inserts rows into a table and answers the number inserted.",
           object(Map{{"table", tableArg(src, false)}, {"rows", std::move(rows)}}, {Value("table"), Value("rows")})),
      annotations(false, false, false), affected);
  Value set = Value(Map{{"type", Value("object")},
                        {"minProperties", Value(int64_t{1})},
                        {"description", Value("The new column values")}});
  add(ToolKind::kUpdateRows, "update_rows",
      tool("update_rows", "Update rows",
           "Sets columns in the rows of a table that match `filters` (every row without filters) and answers the "
           "number updated.",
           object(Map{{"table", tableArg(src, false)}, {"filters", filtersArg()}, {"set", std::move(set)}},
                  {Value("table"), Value("set")})),
      annotations(false, true, true), affected);
  add(ToolKind::kDeleteRows, "delete_rows",
      tool("delete_rows", "Delete rows",
           "Deletes the rows of a table that match `filters` (every row without filters) and answers the number "
           "deleted.",
           object(Map{{"table", tableArg(src, false)}, {"filters", filtersArg()}}, {Value("table")})),
      annotations(false, true, true), affected);
  return out;
}

// A name not yet taken: the base, else the base with "_2", "_3"...
std::string unique(const std::string& base, const std::set<std::string, std::less<>>& taken) {
  if (!taken.count(base)) return base;
  for (int n = 2;; ++n) {
    std::string suffix = fmt::format("_{}", n);
    // The base is cut to leave room for the suffix, so the name stays within 64 bytes: when a
    // 64-byte base is taken, the next name is its first 62 bytes plus "_2". The loop ends because
    // the taken set is finite.
    std::string name = base.substr(0, kMaxName - suffix.size()) + suffix;
    if (!taken.count(name)) return name;
  }
}

}  // namespace

std::string ToolName(std::string_view routine) {
  std::string out;
  // The name is cut before any byte is replaced, and each byte maps to exactly one byte. A
  // multi-byte UTF-8 letter therefore becomes one "_" per byte, and "get order" becomes
  // "get_order".
  for (char c : routine.substr(0, kMaxName)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  // An empty routine name would give an empty tool name, so "_" is returned instead.
  return out.empty() ? "_" : out;
}

std::shared_ptr<const ToolSet> ToolSet::Build(std::shared_ptr<const openapi::Source> src, const ToolOptions& opts) {
  auto set = std::make_shared<ToolSet>();
  // Table tools go in first, so their names are taken before any routine's name.
  if (src->Dml) set->tools_ = tableTools(*src, opts);
  std::set<std::string, std::less<>> taken;
  for (const Tool& t : set->tools_) taken.insert(t.name);

  std::vector<std::vector<const db::Routine*>> named;
  for (const std::vector<db::RoutinePtr>& overloads : src->Routines) {
    // A routine with no callable overloads for this kind gets no tool.
    auto callable = openapi::CallableOverloads(overloads, src->Kind);
    if (!callable.empty()) named.push_back(std::move(callable));
  }
  // Sorting by name decides which routine keeps the bare name. "get order" and "get_order" both
  // map to "get_order"; the space sorts before "_", so "get order" gets "get_order" and
  // "get_order" gets "get_order_2".
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.front()->Name < b.front()->Name; });
  for (const auto& overloads : named) {
    const std::string& routine = overloads.front()->Name;
    std::string name = unique(ToolName(routine), taken);
    taken.insert(name);
    Value input = openapi::JsonBodySchema(*src, overloads);
    // The protocol wants an object schema at the top; overloads are its alternatives.
    if (!input.AsMap().count("type")) input.AsMap()["type"] = Value("object");
    set->tools_.push_back(
        Tool{name, ToolKind::kRoutine, routine, tool(name, routine, openapi::RoutineDescription(overloads), std::move(input))});
  }
  // The index maps each name to its position in tools_, so a pointer from Find stays valid as long
  // as the ToolSet does.
  for (size_t i = 0; i < set->tools_.size(); ++i) set->index_.emplace(set->tools_[i].name, i);
  // The ToolSet keeps the catalogue snapshot alive for Catalogue().
  set->src_ = std::move(src);
  return set;
}

const Tool* ToolSet::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tools_[it->second];
}

}  // namespace pelk::mcp
