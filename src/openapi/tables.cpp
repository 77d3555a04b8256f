// The "/dml/{table}" paths: a select with the filter grammar and the four
// output formats, and the changing statements with their Prefer modes.
#include <fmt/format.h>

#include "openapi/internal.h"
#include "openapi/schemas.h"
#include "query/query.h"

namespace pelk::openapi::detail {
namespace {

// A plain string schema with a description, used for the CSV and XML bodies of a select.
Value text(const char* description) {
  return Value(Map{{"type", Value("string")}, {"description", Value(description)}});
}

// Builds an OpenAPI parameter object located in the URL query, with the given schema and
// description text.
Value queryParam(const std::string& name, Value schema, const std::string& description) {
  return Value(Map{{"name", Value(name)},
                   {"in", Value("query")},
                   {"schema", std::move(schema)},
                   {"description", Value(description)}});
}

// A JSON list of the given strings, used for the enum values of headers.
Value stringList(std::initializer_list<const char*> items) {
  List out;
  for (const char* i : items) out.push_back(Value(i));
  return Value(std::move(out));
}

// Describes the operations of one table's /dml path. It holds references to the Source and the
// TableInfo and must not outlive them; AddTablePaths uses it only as a temporary.
class tableDoc {
 public:
  tableDoc(const Source& src, const db::TableInfo& table) : src_(src), table_(table) {}

  void AddTo(Map& paths) const {
    Map ops{{"get", Value(selectOp())}};
    // A view gets only the read. Any other table also gets insert, the two updates (patch and put)
    // and delete.
    if (!table_.View) {
      ops["post"] = Value(insertOp());
      ops["patch"] = Value(updateOp("patch"));
      ops["put"] = Value(updateOp("put"));
      ops["delete"] = Value(deleteOp());
    }
    // The key is PathSegment's rendering of the table name. A later table yielding the same
    // segment replaces the earlier entry in paths.
    paths["/dml/" + PathSegment(table_.Name)] = Value(std::move(ops));
  }

 private:
  Value rowSchema() const { return RowSchema(src_, table_); }
  Value inputRow() const { return InputRowSchema(src_, table_); }

  // The operationId joins action and table, e.g. select on orders gives dml_select_orders. The
  // table's own description is appended after a blank line.
  Map operation(const std::string& id, std::string summary, std::string description) const {
    if (!table_.Description.empty()) description += "\n\n" + table_.Description;
    return Map{
        {"operationId", Value(fmt::format("dml_{}_{}", id, table_.Name))},
        {"summary", Value(std::move(summary))},
        {"description", Value(std::move(description))},
        {"tags", Value(List{Value("tables")})},
    };
  }

  // One filter parameter per column the grammar can name, then "and" and "or".
  List filters() const {
    List out;
    for (const db::TableColumn& c : table_.Columns) {
      // Skipped columns cannot be reached as filter keys: names that are not plain identifiers or
      // contain a space, names isReservedKey claims (select, order, limit, offset, on_conflict, in
      // any case), and the group keys and/or.
      if (!query::isPlainIdentifier(c.Name) || c.Name.find(' ') != std::string::npos || query::isReservedKey(c.Name) ||
          c.Name == "and" || c.Name == "or") {
        continue;
      }
      out.push_back(queryParam(c.Name, Value(Map{{"type", Value("string")}}),
                               fmt::format("{} Example: `{}=eq.value`.", kFilterHelp, c.Name)));
    }
    // The group keys come after the column filters. They are always added, even when no column
    // qualified.
    out.push_back(queryParam("and", Value(Map{{"type", Value("string")}}),
                             "Conditions that must all hold, in parentheses: `(a.eq.1,b.gt.2)`; groups nest "
                             "(`or(...)`, `and(...)`, `not.and(...)`)."));
    out.push_back(queryParam("or", Value(Map{{"type", Value("string")}}),
                             "Conditions of which one must hold, in parentheses: `(a.eq.1,b.gt.2)`."));
    return out;
  }

  Value preferParam(bool insert) const {
    // return=full and return=keys are offered only for adapters whose ReturnsChangedRows is set.
    // Other adapters list just the two counting modes.
    Value values = src_.ReturnsChangedRows
                       ? stringList({"return=minimal", "return=representation", "return=full", "return=keys"})
                       : stringList({"return=minimal", "return=representation"});
    std::string description =
        "`return=minimal` or `return=representation`: answer the number of affected rows when there are any.";
    if (src_.ReturnsChangedRows) {
      description += fmt::format(
          " `return=full`: stream the {} rows as NDJSON; `return=keys`: only their primary-key columns.",
          insert ? "inserted" : "changed");
    }
    return Value(Map{{"name", Value("Prefer")},
                     {"in", Value("header")},
                     {"schema", Value(Map{{"type", Value("string")}, {"enum", std::move(values)}})},
                     {"description", Value(std::move(description))}});
  }

  Value affectedRows(const char* description) const {
    Value count = Object(Map{{"affected_rows", Value(Map{{"type", Value("integer")}, {"format", Value("int64")}})}},
                         List{Value("affected_rows")});
    return Value(Map{{"description", Value(description)},
                     {"content", Value(Map{{"application/json", Value(Map{{"schema", std::move(count)}})}})}});
  }

  Map ndjson() const { return Map{{"application/x-ndjson", Value(Map{{"schema", rowSchema()}})}}; }

  // The answers of a changing statement.  Without Prefer: `plain` with no
  // body.  With "return=minimal" or "return=representation" and rows
  // affected: the count, with status 201 for an insert and 200 otherwise.
  // With "return=full" or "return=keys" (adapters that return rows): the
  // rows as NDJSON with status 200.
  Map changeResponses(const char* plain, const char* plain_description, const char* counted) const {
    // The plain status tells the callers apart: 201 marks an insert, 200 an update and 204 a
    // delete.
    bool insert = std::string_view(plain) == "201";
    Map out{{plain, Value(Map{{"description", Value(plain_description)}})}};
    Value count = affectedRows(counted);
    // The count goes under 201 for an insert and 200 otherwise. For an update that is the plain
    // answer's own key, so the count replaces it and the two texts are joined: "Updated. With
    // Prefer, the number of rows updated." For a delete, 204 stays bodiless and 200 carries the
    // count.
    Value& count_at = out[insert ? "201" : "200"];
    if (count_at.IsMap()) {
      count.AsMap()["description"] = Value(std::string(plain_description) + " " + counted);
    }
    count_at = std::move(count);
    // For adapters that return rows, the 200 answer gains an NDJSON body of rows. An insert has no
    // 200 yet, so it is created here with its own description. An update or delete adds the body
    // beside the count already at 200.
    if (src_.ReturnsChangedRows) {
      Value& rows = out["200"];
      if (!rows.IsMap()) rows = Value(Map{{"description", Value("The rows, as Prefer asked")}});
      Map& m = rows.AsMap();
      if (!m.count("content")) m["content"] = Value(Map{});
      for (auto& [type, media] : ndjson()) m["content"].AsMap()[type] = media;
    }
    AddErrorResponses(out);
    return out;
  }

  Map selectOp() const {
    Map op = operation("select", "Read rows of " + table_.Name,
                       "Streams the rows that match the filters, as NDJSON unless X-Format asks for CSV, XML or "
                       "XLSX workbooks in a ZIP archive.");
    List params{
        queryParam("select", Value(Map{{"type", Value("string")}}),
                   "Columns to answer, comma-separated; `column:alias` renames, `column::type` casts. Default: all."),
        queryParam("order", Value(Map{{"type", Value("string")}}),
                   "Order terms, comma-separated: `column`, `column.desc`, `column.asc.nullsfirst`, "
                   "`column.desc.nullslast`."),
        queryParam("limit", Value(Map{{"type", Value("integer")}, {"format", Value("int64")}}),
                   "At most this many rows."),
        queryParam("offset", Value(Map{{"type", Value("integer")}, {"format", Value("int64")}}),
                   "Rows to skip before the first answered (with a limit only)."),
    };
    // Column and group filters follow select, order, limit and offset in the parameter list.
    for (Value& f : filters()) params.push_back(std::move(f));
    // The header lists each format in three casings. Without it, the answer is NDJSON.
    params.push_back(Value(Map{
        {"name", Value("X-Format")},
        {"in", Value("header")},
        {"schema", Value(Map{{"type", Value("string")},
                             {"enum", stringList({"csv", "CSV", "Csv", "xml", "XML", "Xml", "xlsx", "XLSX", "Xlsx"})}})},
        {"description", Value("The output format; NDJSON without it.")},
    }));
    op["parameters"] = Value(std::move(params));
    Map content = ndjson();
    // Only the select's NDJSON schema gets this text. It overwrites any table description
    // RowSchema put there; the changing operations keep RowSchema's version.
    content["application/x-ndjson"].AsMap()["schema"].AsMap()["description"] =
        Value("One JSON object per line, one line per row.");
    content["text/csv"] = Value(Map{{"schema", text("Semicolon-separated, UTF-8 with a byte-order mark")}});
    content["application/xml"] = Value(Map{{"schema", text("One row element per row")}});
    content["application/zip"] =
        Value(Map{{"schema", Value(Map{{"type", Value("string")},
                                       {"format", Value("binary")},
                                       {"description", Value("XLSX workbooks of up to 1 000 000 rows each")}})}});
    Map responses{{"200", Value(Map{{"description", Value("The rows")}, {"content", Value(std::move(content))}})}};
    AddErrorResponses(responses);
    op["responses"] = Value(std::move(responses));
    return op;
  }

  Map insertOp() const {
    Map op = operation("insert", "Insert rows into " + table_.Name,
                       "Inserts one row (an object) or several (an array of objects); a column a row leaves out "
                       "is null in that row.");
    op["parameters"] = Value(List{preferParam(true)});
    // The body is oneOf a single input row or an array of them. Both branches use InputRowSchema,
    // which rejects keys that are not columns.
    op["requestBody"] = Value(Map{
        {"required", Value(true)},
        {"content", Value(Map{{"application/json",
                               Value(Map{{"schema", Value(Map{{"oneOf", Value(List{
                                                                            inputRow(),
                                                                            Value(Map{{"type", Value("array")},
                                                                                      {"items", inputRow()}}),
                                                                        })}})}})}})},
    });
    Map responses = changeResponses("201", "Inserted.", "With Prefer, the number of rows inserted.");
    op["responses"] = Value(std::move(responses));
    return op;
  }

  Map updateOp(const std::string& method) const {
    // PUT and PATCH share summary, parameters, body and answers, and differ only in the
    // operationId action: replace or update.
    Map op = operation(method == "put" ? "replace" : "update", "Update rows of " + table_.Name,
                       "Sets the columns of the body in every row that matches the filters (every row without "
                       "filters).");
    List params = filters();
    params.push_back(preferParam(false));
    op["parameters"] = Value(std::move(params));
    op["requestBody"] = Value(
        Map{{"required", Value(true)}, {"content", Value(Map{{"application/json", Value(Map{{"schema", inputRow()}})}})}});
    op["responses"] = Value(changeResponses("200", "Updated.", "With Prefer, the number of rows updated."));
    return op;
  }

  Map deleteOp() const {
    Map op = operation("delete", "Delete rows of " + table_.Name,
                       "Deletes every row that matches the filters (every row without filters).");
    List params = filters();
    params.push_back(preferParam(false));
    op["parameters"] = Value(std::move(params));
    // A delete without Prefer answers 204 with no body, whether or not rows matched.
    op["responses"] = Value(changeResponses("204", "Deleted; also when no row matched.", "With Prefer, the number of rows deleted."));
    return op;
  }

  const Source& src_;
  const db::TableInfo& table_;
};

}  // namespace

// A table whose name Reachable rejects gets no path at all. The others are added in the order of
// src.Tables.
void AddTablePaths(const Source& src, Map& paths) {
  for (const db::TableInfo& t : src.Tables) {
    if (Reachable(t)) tableDoc(src, t).AddTo(paths);
  }
}

}  // namespace pelk::openapi::detail

namespace pelk::openapi {

const char* const kFilterHelp =
    "Filter on the column: `operator.value`, with the operators eq, neq, gt, ge, lt, le, like and ilike (`*` "
    "stands for `%`), in (a JSON list: `in.(1,2,3)`, `in.(\"a\",\"b\")`), is (`is.null`, `is.true`, "
    "`is.false`); `not.` before the operator negates it. Repeat the key for several conditions; all must hold.";

// A table is described only when its name passes isTableName, the same rule the statement
// builder's CheckTable applies.
bool Reachable(const db::TableInfo& table) { return query::isTableName(table.Name); }

Value RowSchema(const Source& src, const db::TableInfo& table) {
  Map props;
  for (const db::TableColumn& c : table.Columns) {
    // Each column's schema comes from the adapter mapping stored in the Source. A nullable column
    // is wrapped by Nullable before its description is set, so the description lands on the
    // wrapped schema.
    Value s = src.SchemaOf(c.Type);
    if (c.Nullable) s = detail::Nullable(std::move(s));
    if (!c.Description.empty()) s.AsMap()["description"] = Value(c.Description);
    props[c.Name] = std::move(s);
  }
  Value row = detail::Object(std::move(props));
  if (!table.Description.empty()) row.AsMap()["description"] = Value(table.Description);
  return row;
}

Value InputRowSchema(const Source& src, const db::TableInfo& table) {
  Map props;
  for (const db::TableColumn& c : table.Columns) {
    // Input schemas pass through InputSchema first and are made nullable after. Unlike RowSchema,
    // no column or table descriptions are added.
    Value s = detail::InputSchema(src.SchemaOf(c.Type));
    props[c.Name] = c.Nullable ? detail::Nullable(std::move(s)) : std::move(s);
  }
  Value row = detail::Object(std::move(props));
  // With additionalProperties false, a body holding a key that is not one of the table's columns
  // fails validation against this schema.
  row.AsMap()["additionalProperties"] = Value(false);
  return row;
}

}  // namespace pelk::openapi
