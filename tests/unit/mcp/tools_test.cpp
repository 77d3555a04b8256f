/*
 * ToolName turns a routine name into a tool name. ToolSet::Build makes a set of tools from a
 * source's routines and tables under given options. The first option enables write tools and the
 * second sets the row limit of read_rows. Find looks up a tool by name and returns null when there
 * is none.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

namespace pelk::mcp {
namespace {

// Characters other than ASCII letters, digits, '_' and '-' become '_' one byte at a time. The two
// UTF-8 bytes of "Ä" therefore give "__". An empty name becomes "_", and names are cut to 64
// characters.
TEST(ToolName, KeepsToTheSafeCharacters) {
  struct Case {
    std::string routine;
    std::string name;
  } cases[] = {
      {"get_user", "get_user"},
      {"Get-User2", "Get-User2"},
      {"pkg.get user", "pkg_get_user"},
      {"Äpfel", "__pfel"},
      {"", "_"},
      {std::string(70, 'a'), std::string(64, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolName(c.routine), c.name) << c.routine;
}

// Builds a one-element routine list with a single parameter, typed FUNCTION unless another type is
// given.
std::vector<db::RoutinePtr> routine(const std::string& name, std::string type = "FUNCTION") {
  auto r = std::make_shared<db::Routine>();
  r->Name = name;
  r->Type = std::move(type);
  r->Params.push_back({"a", "int4", 1, true, false, ""});
  return {r};
}

std::vector<std::string> names(const ToolSet& set) {
  std::vector<std::string> out;
  for (const Tool& t : set.Tools()) out.push_back(t.name);
  return out;
}

// "b.c" and "b_c" both map to b_c, so the second one gets "_2". The routine read_rows clashes with
// the table tool and becomes read_rows_2, and Find maps it back to the routine. A 70-character
// name is cut to 64. A 71-character name cut the same way would clash, so it becomes 62 characters
// plus "_2", which stays at 64. The AGGREGATE routine gets no tool.
TEST(ToolSet, NamesAreUniqueAndTableToolsFollowTheSettings) {
  auto src = std::make_shared<openapi::Source>();
  src->Kind = "postgresql";
  src->SchemaOf = [](const std::string&) { return Value(Map{{"type", Value("integer")}}); };
  std::string longName(70, 'x');
  src->Routines = {routine("read_rows"), routine("b.c"), routine("b_c"), routine(longName), routine(longName + "y"),
                   routine("odd", "AGGREGATE")};
  src->Dml = true;
  src->Tables = {db::TableInfo{"t", false, "", {{"id", "int4", false, ""}}},
                 db::TableInfo{"v", true, "", {{"id", "int4", false, ""}}}};

  auto read = ToolSet::Build(src, ToolOptions{false, 50});
  EXPECT_EQ(names(*read), (std::vector<std::string>{"list_tables", "read_rows", "b_c", "b_c_2", "read_rows_2",
                                                    std::string(64, 'x'), std::string(62, 'x') + "_2"}));
  EXPECT_EQ(read->Find("read_rows_2")->routine, "read_rows");
  EXPECT_EQ(read->Find("b_c")->routine, "b.c");
  EXPECT_EQ(read->Find("odd"), nullptr);
  const Map& limit =
      read->Find("read_rows")->definition.AsMap().at("inputSchema").AsMap().at("properties").AsMap().at("limit").AsMap();
  // The row limit of 50 is both the maximum and the default of read_rows' limit property.
  EXPECT_EQ(limit.at("maximum"), Value(int64_t{50}));
  EXPECT_EQ(limit.at("default"), Value(int64_t{50}));

  auto write = ToolSet::Build(src, ToolOptions{true, 1000});
  EXPECT_NE(write->Find("insert_rows"), nullptr);
  EXPECT_NE(write->Find("delete_rows"), nullptr);
  // Views are read, never written.
  const Value& table =
      write->Find("insert_rows")->definition.AsMap().at("inputSchema").AsMap().at("properties").AsMap().at("table");
  // Only "t" is offered as a write target. The table "v" is flagged true in its TableInfo and left
  // out.
  EXPECT_EQ(table.AsMap().at("enum"), Value(List{Value("t")}));

  src->Dml = false;
  // With Dml off and writes requested, read_rows is still built from the same source.
  EXPECT_EQ(ToolSet::Build(src, ToolOptions{true, 1000})->Find("read_rows")->routine, "read_rows");
}

}  // namespace
}  // namespace pelk::mcp
