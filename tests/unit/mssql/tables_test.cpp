// The SQL Server adapter's table catalogue, checked against what it sends to
// the stand-in, and its types as JSON Schema.

#include "json/json.h"
#include "mssql_fixture.h"

namespace pelk::db::mssql_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Text that keys the scripted reply, and later the scripted failure, to the catalogue query that
// GetTables sends.
const std::string kTablesSql = "FROM INFORMATION_SCHEMA.COLUMNS c";

// GetTables receives one row per column and folds rows that share table_name into one TableInfo,
// in the order received. The two events rows become one table with two columns. api.recent, which
// lies outside the default schema, keeps its schema prefix.
TEST_F(MssqlTest, TablesComeFromTheParsingSchemaWithTheirComments) {
  Open();
  // is_view and is_nullable arrive as int 0 or 1. A table or column without a description arrives
  // as a NULL cell, Value().
  script->On(kTablesSql,
             Reply::Rows({"table_name", "is_view", "table_description", "COLUMN_NAME", "DATA_TYPE", "is_nullable",
                          "column_description"},
                         {"nvarchar", "int", "nvarchar", "sysname", "nvarchar", "int", "nvarchar"},
                         {{Value("events"), Value(0), Value("Things"), Value("id"), Value("int"), Value(0), Value()},
                          {Value("events"), Value(0), Value("Things"), Value("at"), Value("datetime2"), Value(1),
                           Value("When")},
                          {Value("api.recent"), Value(1), Value(), Value("id"), Value("bigint"), Value(0), Value()}}));
  auto tables = db->GetTables(Context::Background());
  ASSERT_TRUE(tables) << tables.error().Text();
  // Three rows make two tables, because the rows of events merge.
  ASSERT_EQ(tables->size(), 2u);
  const TableInfo& events = (*tables)[0];
  EXPECT_EQ(events.Name, "events");
  EXPECT_FALSE(events.View);
  EXPECT_EQ(events.Description, "Things");
  ASSERT_EQ(events.Columns.size(), 2u);
  EXPECT_EQ(events.Columns[0].Name, "id");
  EXPECT_FALSE(events.Columns[0].Nullable);
  EXPECT_EQ(events.Columns[1].Type, "datetime2");
  EXPECT_TRUE(events.Columns[1].Nullable);
  EXPECT_EQ(events.Columns[1].Description, "When");
  EXPECT_EQ((*tables)[1].Name, "api.recent");
  EXPECT_TRUE((*tables)[1].View);
  // A NULL table_description reads back as an empty string, not as an error.
  EXPECT_EQ((*tables)[1].Description, "");

  // One query, bound to the schema; the default schema's tables go by name alone.
  auto log = script->TakeLog();
  // The whole catalogue, columns and descriptions together, comes from a single statement.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("query #1: SELECT\n  CASE WHEN c.TABLE_SCHEMA = SCHEMA_NAME() THEN c.TABLE_NAME "
                                 "ELSE c.TABLE_SCHEMA + '.' + c.TABLE_NAME END AS table_name,"));
  // The schema, here 'api', is bound as a parameter rather than written into the SQL text.
  EXPECT_THAT(log[0], HasSubstr("WHERE c.TABLE_SCHEMA = ?\nORDER BY c.TABLE_NAME, c.ORDINAL_POSITION | 'api'"));

  // A driver failure on the catalogue query reaches the caller wrapped with the prefix "get
  // tables: ", and the driver's own message is still in the text.
  script->On(kTablesSql, Reply::Fail(DriverError("execute", "42000", 229, "permission denied")), 1);
  auto failed = db->GetTables(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith("get tables: "));
  EXPECT_THAT(failed.error().Text(), HasSubstr("permission denied"));
}

// jsonSchemaOf maps a SQL Server type name, compared without regard to case as INT shows, to the
// JSON Schema of the value the driver yields. An unknown type such as geography maps to the empty
// schema, which admits any value.
TEST(MssqlJsonSchema, TypesAsTheDriverReadsThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bit", R"({"type":"boolean"})"},
      {"INT", R"({"format":"int32","type":"integer"})"},
      {"bigint", R"({"format":"int64","type":"integer"})"},
      {"float", R"({"format":"double","type":"number"})"},
      {"money", R"({"type":"number"})"},
      {"datetime2", R"({"format":"date-time","type":"string"})"},
      {"time", R"({"format":"date-time","type":"string"})"},
      {"datetimeoffset", R"({"type":"string"})"},
      {"uniqueidentifier", R"({"format":"uuid","type":"string"})"},
      {"varbinary", R"({"contentEncoding":"base64","format":"byte","type":"string"})"},
      {"nvarchar", R"({"type":"string"})"},
      {"geography", "{}"},
  };
  // The expected strings list keys alphabetically, as Marshal writes them.
  for (const auto& [type, want] : cases) EXPECT_EQ(*json::Marshal(mssql::jsonSchemaOf(type)), want) << type;
}

}  // namespace
}  // namespace pelk::db::mssql_testing
