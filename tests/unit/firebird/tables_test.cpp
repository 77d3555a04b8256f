// The Firebird adapter's table catalogue against a real server: the user's
// tables and views with their columns, and column types documented with the
// JSON Schema of the values a select actually reads.

#include <gmock/gmock.h>

#include "fb_fixture.h"

namespace pelk::db::testing {
namespace {

const TableInfo* find(const std::vector<TableInfo>& tables, const std::string& name) {
  for (const TableInfo& t : tables) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

TEST_F(FbTest, TablesListColumnsWithTypesThatFitTheirRows) {
  Create(
      "CREATE TABLE @_ALL (ID INTEGER NOT NULL PRIMARY KEY, S SMALLINT, B BIGINT, N NUMERIC(10, 2), "
      "DP DOUBLE PRECISION, F FLOAT, OK BOOLEAN, DT DATE, TM TIME, TS TIMESTAMP, C CHAR(3), V VARCHAR(10) NOT NULL, "
      "RAW VARCHAR(4) CHARACTER SET OCTETS, NOTE BLOB SUB_TYPE TEXT, BIN BLOB SUB_TYPE 0)",
      "DROP TABLE @_ALL");
  Create("CREATE VIEW @_NAMES AS SELECT ID, V FROM @_ALL", "DROP VIEW @_NAMES");
  // Quoted with lower-case letters: the DML endpoint's unquoted name cannot reach it.
  Create("CREATE TABLE \"@_lower\" (ID INTEGER)", "DROP TABLE \"@_lower\"");
  admin->Exec(Named("COMMENT ON TABLE @_ALL IS 'Every type'"));
  admin->Exec(Named("COMMENT ON COLUMN @_ALL.V IS 'A name'"));
  admin->Exec(Named(
      "INSERT INTO @_ALL VALUES (1, 2, 3, 4.50, 5.5, 6.25, TRUE, '2024-01-02', '03:04:05', '2024-01-02 03:04:05', "
      "'abc', 'v', x'00FF', 'text', x'0102')"));
  admin->Exec(Named("INSERT INTO @_ALL (ID, V) VALUES (2, 'w')"));
  Open();

  auto tables = db->GetTables(Context::Background());
  ASSERT_TRUE(tables) << chain(tables.error());
  EXPECT_EQ(find(*tables, P + "_lower"), nullptr);
  EXPECT_EQ(find(*tables, "PELK_FILES"), nullptr);
  for (const TableInfo& t : *tables) EXPECT_FALSE(t.Name.starts_with("RDB$") || t.Name.starts_with("MON$")) << t.Name;

  const TableInfo* all = find(*tables, P + "_ALL");
  ASSERT_NE(all, nullptr);
  EXPECT_FALSE(all->View);
  EXPECT_EQ(all->Description, "Every type");
  std::vector<std::tuple<std::string, std::string, bool, std::string>> columns;
  for (const TableColumn& c : all->Columns) columns.emplace_back(c.Name, c.Type, c.Nullable, c.Description);
  EXPECT_THAT(columns, ::testing::ElementsAre(
                           std::tuple("ID", "INTEGER", false, ""), std::tuple("S", "SMALLINT", true, ""),
                           std::tuple("B", "BIGINT", true, ""), std::tuple("N", "NUMERIC", true, ""),
                           std::tuple("DP", "DOUBLE PRECISION", true, ""), std::tuple("F", "FLOAT", true, ""),
                           std::tuple("OK", "BOOLEAN", true, ""), std::tuple("DT", "DATE", true, ""),
                           std::tuple("TM", "TIME", true, ""), std::tuple("TS", "TIMESTAMP", true, ""),
                           std::tuple("C", "CHAR", true, ""), std::tuple("V", "VARCHAR", false, "A name"),
                           std::tuple("RAW", "VARCHAR CHARACTER SET OCTETS", true, ""),
                           std::tuple("NOTE", "BLOB SUB_TYPE TEXT", true, ""), std::tuple("BIN", "BLOB", true, "")));
  const TableInfo* view = find(*tables, P + "_NAMES");
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->View);
  ASSERT_EQ(view->Columns.size(), 2u);
  EXPECT_EQ(view->Columns[1].Type, "VARCHAR");

  // Every value a select reads fits its column's documented schema, and the
  // row's labels are the documented names.
  RecordingWriter w;
  Statement st{requestPairs(), P + "_ALL", Named("select * from @_ALL order by id"), {}, {}, "", &w};
  auto read = db->SelectQuery(Context::Background(), st);
  ASSERT_TRUE(read) << chain(read.error());
  ASSERT_EQ(w.rows.size(), 2u);
  ASSERT_EQ(w.columns.size(), all->Columns.size());
  for (const std::vector<Value>& row : w.rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      const TableColumn& c = all->Columns[i];
      EXPECT_EQ(w.columns[i], c.Name);
      EXPECT_EQ(misfit(row[i], db->JsonSchemaOf(c.Type), c.Nullable), "") << c.Name;
    }
  }
}

TEST(FirebirdJsonSchema, RoutineAndColumnTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SMALLINT", R"({"format":"int32","type":"integer"})"},
      {"BIGINT", R"({"format":"int64","type":"integer"})"},
      {"NUMERIC", R"({"type":"number"})"},
      {"DOUBLE PRECISION", R"({"format":"double","type":"number"})"},
      {"DATE", R"({"format":"date-time","type":"string"})"},
      {"TIME", R"({"type":"string"})"},
      {"CSTRING", R"({"type":"string"})"},
      {"BLOB", R"({"contentEncoding":"base64","format":"byte","type":"string"})"},
      {"CHAR CHARACTER SET OCTETS", R"({"contentEncoding":"base64","format":"byte","type":"string"})"},
      {"", "{}"},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(*json::Marshal(fb::jsonSchemaOf(type)), want) << type;
  EXPECT_EQ(fb::columnTypeName(16, -2, 1, 0), "NUMERIC");
  EXPECT_EQ(fb::columnTypeName(261, 0, 1, 4), "BLOB SUB_TYPE TEXT");
  EXPECT_EQ(fb::columnTypeName(261, 0, 0, 0), "BLOB");
  EXPECT_EQ(fb::columnTypeName(9, 0, 0, 0), "");
}

}  // namespace
}  // namespace pelk::db::testing
