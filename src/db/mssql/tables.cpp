// The SQL Server adapter's table catalogue and its types as JSON Schema.

#include <algorithm>
#include <cctype>

#include "db/json_schema.h"
#include "db/mssql/mssql_db.h"
#include "db/odbc/generic.h"

namespace pelk::db {
namespace {

// The columns of the schema's tables and views (information_schema), in
// column order, with the MS_Description properties that tools write as
// comments.  A table of the connection's default schema is named alone,
// since the DML endpoint's unquoted name finds it there; any other with its
// schema.
constexpr const char* kTablesQuery = R"(SELECT
  CASE WHEN c.TABLE_SCHEMA = SCHEMA_NAME() THEN c.TABLE_NAME ELSE c.TABLE_SCHEMA + '.' + c.TABLE_NAME END AS table_name,
  CASE WHEN t.TABLE_TYPE = 'VIEW' THEN 1 ELSE 0 END AS is_view,
  CAST(tp.value AS NVARCHAR(4000)) AS table_description,
  c.COLUMN_NAME, c.DATA_TYPE, CASE WHEN c.IS_NULLABLE = 'YES' THEN 1 ELSE 0 END AS is_nullable,
  CAST(cp.value AS NVARCHAR(4000)) AS column_description
FROM INFORMATION_SCHEMA.COLUMNS c
JOIN INFORMATION_SCHEMA.TABLES t ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME
LEFT JOIN sys.extended_properties tp ON tp.class = 1 AND tp.name = 'MS_Description' AND tp.minor_id = 0
  AND tp.major_id = OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + '.' + QUOTENAME(c.TABLE_NAME))
LEFT JOIN sys.extended_properties cp ON cp.class = 1 AND cp.name = 'MS_Description'
  AND cp.major_id = OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + '.' + QUOTENAME(c.TABLE_NAME))
  AND cp.minor_id = COLUMNPROPERTY(cp.major_id, c.COLUMN_NAME, 'ColumnId')
WHERE c.TABLE_SCHEMA = ?
ORDER BY c.TABLE_NAME, c.ORDINAL_POSITION)";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool oneOf(const std::string& s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

}  // namespace

namespace mssql {

Value jsonSchemaOf(std::string_view type) {
  const std::string t = lower(type);
  if (t == "bit") return JsonType("boolean");
  if (oneOf(t, {"tinyint", "smallint", "int"})) return JsonType("integer", "int32");
  if (t == "bigint") return JsonType("integer", "int64");
  if (t == "real") return JsonType("number", "float");
  if (t == "float") return JsonType("number", "double");
  if (oneOf(t, {"decimal", "numeric", "money", "smallmoney"})) return JsonType("number");
  // The driver reads these as instants; a time of day on the first day of year 1.
  if (oneOf(t, {"date", "datetime", "datetime2", "smalldatetime", "time"})) return JsonType("string", "date-time");
  if (t == "uniqueidentifier") return JsonType("string", "uuid");
  if (oneOf(t, {"binary", "varbinary", "image", "timestamp", "rowversion"})) return JsonBytes();
  if (oneOf(t, {"char", "varchar", "nchar", "nvarchar", "text", "ntext", "xml", "sysname", "datetimeoffset"})) {
    return JsonType("string");
  }
  return AnyJson();
}

}  // namespace mssql

Result<std::vector<TableInfo>> MssqlDB::GetTables(const Context& ctx) {
  return odbc::readTables(ctx, *pool_, kTablesQuery, {odbc::Bind::In(ds_.ParsingSchema)});
}

Value MssqlDB::JsonSchemaOf(const std::string& type) const { return mssql::jsonSchemaOf(type); }

}  // namespace pelk::db
