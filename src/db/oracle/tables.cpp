// The Oracle adapter's table catalogue and its types as JSON Schema.

#include <algorithm>

#include "db/json_schema.h"
#include "db/odbc/generic.h"
#include "db/oracle/oracle_db.h"

namespace pelk::db {
namespace {

// The columns of the user's tables and views, in column order, with their
// comments.  The adapter's own PELK_FILES and the dropped tables waiting in
// the recycle bin are left out.
constexpr const char* kTablesQuery = R"(SELECT c.TABLE_NAME, CASE WHEN v.VIEW_NAME IS NULL THEN 0 ELSE 1 END,
  tc.COMMENTS, c.COLUMN_NAME, c.DATA_TYPE, CASE WHEN c.NULLABLE = 'Y' THEN 1 ELSE 0 END, cc.COMMENTS
FROM USER_TAB_COLUMNS c
LEFT JOIN USER_VIEWS v ON v.VIEW_NAME = c.TABLE_NAME
LEFT JOIN USER_TAB_COMMENTS tc ON tc.TABLE_NAME = c.TABLE_NAME
LEFT JOIN USER_COL_COMMENTS cc ON cc.TABLE_NAME = c.TABLE_NAME AND cc.COLUMN_NAME = c.COLUMN_NAME
WHERE c.TABLE_NAME <> 'PELK_FILES' AND c.TABLE_NAME NOT LIKE 'BIN$%'
ORDER BY c.TABLE_NAME, c.COLUMN_ID)";

bool oneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

}  // namespace

namespace oracle {

Value jsonSchemaOf(std::string_view type) {
  if (type.starts_with("PL/SQL ")) type.remove_prefix(7);
  if (oneOf(type, {"PLS_INTEGER", "BINARY_INTEGER", "NATURAL", "POSITIVE", "SIMPLE_INTEGER"})) {
    return JsonType("integer", "int32");
  }
  if (oneOf(type, {"NUMBER", "FLOAT", "INTEGER", "BINARY_FLOAT", "BINARY_DOUBLE"})) return JsonType("number");
  if (type == "BOOLEAN") return JsonType("boolean");
  if (type == "DATE" || type.starts_with("TIMESTAMP")) return JsonType("string", "date-time");
  if (oneOf(type, {"BLOB", "RAW", "LONG RAW", "BFILE"})) return JsonBytes();
  if (oneOf(type, {"VARCHAR2", "NVARCHAR2", "CHAR", "NCHAR", "CLOB", "NCLOB", "LONG", "ROWID", "UROWID"}) ||
      type.starts_with("INTERVAL")) {
    return JsonType("string");
  }
  return AnyJson();
}

}  // namespace oracle

Result<std::vector<TableInfo>> OracleDB::GetTables(const Context& ctx) {
  return odbc::readTables(ctx, *pool_, kTablesQuery, {}, IsUpperCaseName);
}

Value OracleDB::JsonSchemaOf(const std::string& type) const { return oracle::jsonSchemaOf(type); }

}  // namespace pelk::db
