// The Oracle adapter's table catalogue, checked against what it sends to the
// stand-in, and its types as JSON Schema.

#include "json/json.h"
#include "oracle_fixture.h"

namespace pelk::db::oracle_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kTablesSql = "FROM USER_TAB_COLUMNS c";

TEST_F(OracleTest, TablesAreTheUsersWithTheirComments) {
  Open();
  // One row per column, with the table and its comment repeated on each; IS_VIEW and NULLABLE
  // arrive as NUMBER decimal texts, 1 meaning true.
  auto row = [](const char* table, int view, Value note, const char* column, const char* type, int nullable,
                Value column_note) {
    return std::vector<Value>{Value(table),  Value(Decimal{std::to_string(view)}),     std::move(note),
                              Value(column), Value(type), Value(Decimal{std::to_string(nullable)}),
                              std::move(column_note)};
  };
  // EVENTS has three columns, one of them lower-case "mixed"; "Quoted" is a mixed-case table;
  // RECENT is a view. Only EVENTS with two columns and RECENT are expected back.
  script->On(kTablesSql, Reply::Rows({"TABLE_NAME", "IS_VIEW", "COMMENTS", "COLUMN_NAME", "DATA_TYPE", "NULLABLE",
                                      "COMMENTS"},
                                     {"VARCHAR2", "NUMBER", "VARCHAR2", "VARCHAR2", "VARCHAR2", "NUMBER", "VARCHAR2"},
                                     {row("EVENTS", 0, Value("Things"), "ID", "NUMBER", 0, Value()),
                                      row("EVENTS", 0, Value("Things"), "AT", "TIMESTAMP(6)", 1, Value("When")),
                                      row("EVENTS", 0, Value("Things"), "mixed", "NUMBER", 1, Value()),
                                      row("Quoted", 0, Value(), "ID", "NUMBER", 0, Value()),
                                      row("RECENT", 1, Value(), "ID", "NUMBER", 0, Value())}));
  auto tables = db->GetTables(Context::Background());
  ASSERT_TRUE(tables) << tables.error().Text();
  // Names made with quotes and lower-case letters cannot be reached unquoted.
  ASSERT_EQ(tables->size(), 2u);
  const TableInfo& events = (*tables)[0];
  EXPECT_EQ(events.Name, "EVENTS");
  EXPECT_FALSE(events.View);
  EXPECT_EQ(events.Description, "Things");
  ASSERT_EQ(events.Columns.size(), 2u);
  EXPECT_EQ(events.Columns[0].Name, "ID");
  EXPECT_FALSE(events.Columns[0].Nullable);
  EXPECT_EQ(events.Columns[1].Type, "TIMESTAMP(6)");
  EXPECT_EQ(events.Columns[1].Description, "When");
  EXPECT_EQ((*tables)[1].Name, "RECENT");
  EXPECT_TRUE((*tables)[1].View);

  // The whole catalogue comes from a single query.
  auto log = script->TakeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("query #1: SELECT c.TABLE_NAME, CASE WHEN v.VIEW_NAME IS NULL THEN 0 ELSE 1 END,"));
  // PELK_FILES and recycle-bin objects, named BIN$..., are filtered in SQL; rows arrive ordered by
  // table and then column position.
  EXPECT_THAT(log[0], HasSubstr("WHERE c.TABLE_NAME <> 'PELK_FILES' AND c.TABLE_NAME NOT LIKE 'BIN$%'\n"
                                "ORDER BY c.TABLE_NAME, c.COLUMN_ID"));

  // A driver failure surfaces with the "get tables: " prefix instead of as a partial list.
  script->On(kTablesSql, Reply::Fail(odbc::DriverError("execute", "42000", 942, "table or view does not exist")), 1);
  auto failed = db->GetTables(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith("get tables: "));
}

// Type names are given as the driver reports them, with precision and zone suffixes, and still map
// to their base type. A name with no mapping, such as XMLTYPE, yields the empty schema {}.
TEST(OracleJsonSchema, TypesAsTheDriverReadsThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NUMBER", R"({"type":"number"})"},
      {"PLS_INTEGER", R"({"format":"int32","type":"integer"})"},
      {"PL/SQL BOOLEAN", R"({"type":"boolean"})"},
      {"DATE", R"({"format":"date-time","type":"string"})"},
      {"TIMESTAMP(6) WITH TIME ZONE", R"({"format":"date-time","type":"string"})"},
      {"BLOB", R"({"contentEncoding":"base64","format":"byte","type":"string"})"},
      {"RAW", R"({"contentEncoding":"base64","format":"byte","type":"string"})"},
      {"VARCHAR2", R"({"type":"string"})"},
      {"CLOB", R"({"type":"string"})"},
      {"INTERVAL DAY(2) TO SECOND(6)", R"({"type":"string"})"},
      {"XMLTYPE", "{}"},
  };
  // The expected texts list keys alphabetically, as Marshal writes them; streaming the type names
  // any mismatching case.
  for (const auto& [type, want] : cases) EXPECT_EQ(*json::Marshal(oracle::jsonSchemaOf(type)), want) << type;
}

}  // namespace
}  // namespace pelk::db::oracle_testing
