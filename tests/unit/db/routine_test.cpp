/*
 * Checks the routine helpers against hand-built values. HasParams decides whether a list of
 * argument names fits a routine's parameters, Print renders one routine as a single line, and
 * PrintProceduresAndFunctions writes a sorted listing to standard output. The helpers P and R
 * build parameters and a routine with fixed defaults, so each case states only the fields that
 * matter to it. The table test also checks that HasParams leaves the routine's parameter list as
 * it found it.
 */
#include "db/routine.h"

#include <gtest/gtest.h>

namespace pelk::db {
namespace {

// Type defaults to "text" and position to 0, because the HasParams cases depend only on the name
// and the required flag.
Parameter P(std::string name, bool req, std::string type = "text", int64_t pos = 0) {
  Parameter p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Pos = pos;
  p.Req = req;
  return p;
}

// Every routine starts as a FUNCTION named "f", and tests overwrite Name or Type where the printed
// output depends on them.
Routine R(std::vector<Parameter> params) {
  Routine r;
  r.Name = "f";
  r.Type = "FUNCTION";
  r.Params = std::move(params);
  return r;
}

// The cases bear out these rules. Every given name must match a parameter, and the order of names
// does not matter. Each required parameter must be named, while optional ones may be left out.
// With upper set, the names are upper-cased before comparing, so "p_a" finds "P_A" but a
// lower-case parameter "p_x" is never found.
TEST(HasParams, Table) {
  struct Case {
    const char* what;
    std::vector<Parameter> params;
    std::vector<std::string> names;
    bool upper;
    bool want;
  };
  const Case cases[] = {
      {"more names than parameters", {P("a", false)}, {"a", "b"}, false, false},
      {"no names, no required", {P("a", false), P("b", false)}, {}, false, true},
      {"no names, one required", {P("a", false), P("b", true)}, {}, false, false},
      {"exact match in any order", {P("b", true), P("a", true)}, {"a", "b"}, false, true},
      {"optional parameter skipped", {P("a", true), P("b", false), P("c", true)}, {"c", "a"}, false, true},
      {"required parameter skipped", {P("a", true), P("b", true), P("c", false)}, {"a", "c"}, false, false},
      {"required after the last name", {P("a", false), P("z", true)}, {"a"}, false, false},
      {"unknown name", {P("a", false), P("b", false)}, {"x"}, false, false},
      {"case differs without the flag", {P("p_a", true)}, {"P_A"}, false, false},
      {"upper: names match upper-case parameters", {P("P_A", true), P("P_B", true)}, {"P_B", "p_a"}, true, true},
      {"upper: skipped required parameter", {P("P_A", true), P("P_B", true)}, {"p_b"}, true, false},
      {"upper: skipped optional parameter", {P("P_A", false), P("P_B", true)}, {"p_b"}, true, true},
      {"upper: lower-case parameter never matches", {P("p_x", false)}, {"p_x"}, true, false},
  };
  for (const Case& c : cases) {
    Routine r = R(c.params);
    EXPECT_EQ(HasParams(r, c.names, c.upper), c.want) << c.what;
    // Checked after every call, so HasParams is seen to keep the parameter list at its original
    // length and order, even when the names come in a different order.
    ASSERT_EQ(r.Params.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) EXPECT_EQ(r.Params[i].Name, c.params[i].Name) << c.what;
  }
}

TEST(Print, Line) {
  Routine f = R({P("p_id", true, "integer", 1), P("p_name", false, "text", 2)});
  f.Name = "get_user";
  f.RetType = "json";
  // The type is padded to a fixed column (FUNCTION then three spaces, PROCEDURE then two).
  // Parameters appear as "type name", joined by commas with no space, and RETURN is followed by
  // the return type.
  EXPECT_EQ(Print(f), "FUNCTION   get_user (integer p_id,text p_name) RETURN json");

  Routine p = R({});
  p.Name = "cleanup";
  p.Type = "PROCEDURE";
  // With no parameters the parentheses stay empty, and an empty return type still leaves "RETURN "
  // with its trailing space.
  EXPECT_EQ(Print(p), "PROCEDURE  cleanup () RETURN ");
}

TEST(PrintProceduresAndFunctions, SortedList) {
  auto mk = [](std::string name, std::string type) {
    Routine r;
    r.Name = std::move(name);
    r.Type = std::move(type);
    r.Params = {P("x", true, "int", 1)};
    return std::make_shared<const Routine>(std::move(r));
  };
  // There are two inner lists, yet the expected output merges them and sorts by type first, then
  // by name. Both FUNCTIONs (alpha, zeta) come before PROCEDURE alpha, whichever list they came
  // from.
  std::vector<std::vector<RoutinePtr>> all = {{mk("zeta", "FUNCTION")},
                                              {mk("alpha", "PROCEDURE"), mk("alpha", "FUNCTION")}};
  testing::internal::CaptureStdout();
  PrintProceduresAndFunctions(all);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "list of available procedures and functions:\n\n"
            "FUNCTION   alpha (int x) RETURN \n"
            "FUNCTION   zeta (int x) RETURN \n"
            "PROCEDURE  alpha (int x) RETURN \n"
            "\n");
}

TEST(PrintProceduresAndFunctions, NothingFound) {
  testing::internal::CaptureStdout();
  // An empty outer list prints the not-found message between blank lines instead of the heading.
  PrintProceduresAndFunctions({});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nprocedures and functions not found\n\n");
}

}  // namespace
}  // namespace pelk::db
