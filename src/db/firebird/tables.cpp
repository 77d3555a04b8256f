// The Firebird adapter's table catalogue and its types as JSON Schema.

#include <fmt/format.h>

#include "db/firebird/firebird_db.h"
#include "db/json_schema.h"

namespace pelk::db {
namespace {

// The columns of the user's tables and views (no system relation, and not
// the adapter's own PELK_FILES), in column order.  The type is read from
// the column's domain: its code, scale, subtype and character set tell a
// NUMERIC from an INTEGER, a text BLOB from a binary one and an OCTETS text
// (which reads as bytes) from a character one.
constexpr const char* kTablesQuery = R"(SELECT TRIM(r.RDB$RELATION_NAME),
  CASE WHEN r.RDB$VIEW_BLR IS NULL THEN 0 ELSE 1 END, r.RDB$DESCRIPTION,
  TRIM(rf.RDB$FIELD_NAME), f.RDB$FIELD_TYPE, COALESCE(f.RDB$FIELD_SCALE, 0), COALESCE(f.RDB$FIELD_SUB_TYPE, 0),
  COALESCE(f.RDB$CHARACTER_SET_ID, 0),
  CASE WHEN COALESCE(rf.RDB$NULL_FLAG, f.RDB$NULL_FLAG, 0) = 0 THEN 1 ELSE 0 END, rf.RDB$DESCRIPTION
FROM RDB$RELATIONS r
JOIN RDB$RELATION_FIELDS rf ON rf.RDB$RELATION_NAME = r.RDB$RELATION_NAME
JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE
WHERE COALESCE(r.RDB$SYSTEM_FLAG, 0) = 0 AND r.RDB$RELATION_NAME <> 'PELK_FILES'
ORDER BY r.RDB$RELATION_NAME, rf.RDB$FIELD_POSITION)";

constexpr int64_t kCharsetOctets = 1;
constexpr int64_t kBlobText = 1;

int64_t intOr(const Value& v, int64_t fallback) { return v.IsInt() ? v.AsInt() : fallback; }

std::string textOf(const Value& v) {
  if (v.IsString()) return v.AsString();
  if (v.IsBytes()) return v.AsBytes().data;
  return {};
}

}  // namespace

namespace fb {

std::string columnTypeName(int64_t code, int64_t scale, int64_t subtype, int64_t charset) {
  switch (code) {
    case 7:
    case 8:
    case 16:
      if (scale < 0) return "NUMERIC";
      break;
    case 10: return "FLOAT";
    case 14:
    case 37:
      if (charset == kCharsetOctets) return fieldTypeName(code) + " CHARACTER SET OCTETS";
      break;
    case 261:
      if (subtype == kBlobText && charset != kCharsetOctets) return "BLOB SUB_TYPE TEXT";
      break;
  }
  return fieldTypeName(code);
}

Value jsonSchemaOf(std::string_view type) {
  if (type == "SMALLINT" || type == "INTEGER") return JsonType("integer", "int32");
  if (type == "BIGINT") return JsonType("integer", "int64");
  if (type == "FLOAT") return JsonType("number", "float");
  if (type == "DOUBLE PRECISION") return JsonType("number", "double");
  if (type == "NUMERIC") return JsonType("number");
  if (type == "BOOLEAN") return JsonType("boolean");
  // A DATE is read as the instant of its midnight, like a TIMESTAMP.
  if (type == "DATE" || type == "TIMESTAMP") return JsonType("string", "date-time");
  if (type == "TIME" || type == "CHAR" || type == "VARCHAR" || type == "CSTRING" || type == "BLOB SUB_TYPE TEXT") {
    return JsonType("string");
  }
  if (type == "BLOB" || type == "BLOB_ID" || type.ends_with(" CHARACTER SET OCTETS")) return JsonBytes();
  return AnyJson();
}

}  // namespace fb

Result<std::vector<TableInfo>> FirebirdDB::GetTables(const Context& ctx) {
  Result<ConnPool::Lease> lease = begin(ctx);
  if (!lease) return Fail(Error::Wrap("get tables", lease.error()));
  fb::Conn& conn = **lease;
  auto stmt = conn.Prepare(ctx, kTablesQuery, false);
  if (!stmt) return Fail(Error::Wrap("get tables", stmt.error()));
  if (Status s = (*stmt)->Open(ctx, {}); !s) return Fail(Error::Wrap("get tables", s.error()));
  fb::fbRows rows(**stmt, ctx, {});
  std::vector<TableInfo> out;
  for (;;) {
    Result<bool> more = rows.Next();
    if (!more) {
      (*stmt)->CloseCursor();
      (void)conn.Rollback();
      return Fail(Error::Wrap("get tables", more.error()));
    }
    if (!*more) break;
    std::string table = textOf(rows.Column(0));
    std::string column = textOf(rows.Column(3));
    if (!IsUpperCaseName(table) || !IsUpperCaseName(column)) continue;
    if (out.empty() || out.back().Name != table) {
      TableInfo& t = out.emplace_back();
      t.Name = std::move(table);
      t.View = intOr(rows.Column(1), 0) != 0;
      t.Description = textOf(rows.Column(2));
    }
    std::string type = fb::columnTypeName(intOr(rows.Column(4), 0), intOr(rows.Column(5), 0),
                                          intOr(rows.Column(6), 0), intOr(rows.Column(7), 0));
    out.back().Columns.push_back(
        TableColumn{std::move(column), std::move(type), intOr(rows.Column(8), 1) != 0, textOf(rows.Column(9))});
  }
  (*stmt)->CloseCursor();
  (void)conn.Rollback();
  return out;
}

Value FirebirdDB::JsonSchemaOf(const std::string& type) const { return fb::jsonSchemaOf(type); }

}  // namespace pelk::db
