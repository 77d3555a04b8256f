/*
 * Tests the filter grammar that compiles one query key and value into SQL clauses, each with an
 * expression, bound values and parameter names. Most cases go through getQueryOptionsByInput.
 * Others call tokenizeSubQueries, which splits nested member lists, or parseQueryOptions, which
 * parses a whole clause and limits nesting. Small helpers flatten a Clauses list into joined text,
 * names and values, so each case compares a whole result. Every dialect here writes "?" markers in
 * clause text.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "query/internal.h"

namespace pelk::query {
namespace {

// Joins the expressions with " | ", with no separator before the first; an empty list gives "".
std::string Exprs(const Clauses& cs) {
  std::string out;
  for (const auto& c : cs) out += (out.empty() ? "" : " | ") + c.Expr;
  return out;
}

// Concatenates each clause's ParamName entries in clause order.
std::vector<std::string> Names(const Clauses& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.insert(out.end(), c.ParamName.begin(), c.ParamName.end());
  return out;
}

// Concatenates each clause's Values in the order their markers appear.
List Values(const Clauses& cs) {
  List out;
  for (const auto& c : cs) out.insert(out.end(), c.Values.begin(), c.Values.end());
  return out;
}

// "*" in like patterns becomes "%". Only the first dot ends the operator, so "eq.a.b.c" compares
// with "a.b.c". An IN list may drop its parentheses. Its members are read as JSON, but numbers
// bind as their own text. is values may be in any case. not works as a value prefix, as a key
// prefix, or on a group. Empty or/and members are skipped here. Key spacing is kept as written,
// and an empty value yields no clause.
TEST(FilterGrammar, CompilesKeyValuePairs) {
  struct Case {
    std::string key, value;
    std::string expr;  // clauses separated by " | "
    List values;
  } cases[] = {
      {"id", "eq.5", "id = ?", {Value("5")}},
      {"age", "gt.30", "age > ?", {Value("30")}},
      {"age", "ge.30", "age >= ?", {Value("30")}},
      {"age", "lt.30", "age < ?", {Value("30")}},
      {"age", "le.30", "age <= ?", {Value("30")}},
      {"age", "neq.30", "age != ?", {Value("30")}},
      {"name", "like.*an*", "name LIKE ?", {Value("%an%")}},
      {"name", "ilike.A*", "UPPER(name) LIKE UPPER(?)", {Value("A%")}},
      {"host", "eq.a.b.c", "host = ?", {Value("a.b.c")}},
      // Numbers in a list are bound as their own text, as an eq value is, so the
      // database compares them in the column's type and keeps every digit.
      {"id", "in.(1,2,3)", "id IN (?,?,?)", {Value("1"), Value("2"), Value("3")}},
      {"id", "in.1,2", "id IN (?,?)", {Value("1"), Value("2")}},
      {"name", R"(in.("a",null,true,[1]))", "name IN (?,?,?,?)", {Value("a"), Value(), Value(true), Value(List{Value(int64_t{1})})}},
      {"id", "in.()", "1=0", {}},
      {"id", "in.(9007199254740993,12345678901234.56789,-1e3)", "id IN (?,?,?)",
       {Value("9007199254740993"), Value("12345678901234.56789"), Value("-1e3")}},
      {"deleted", "is.NULL", "deleted IS NULL", {}},
      {"flag", "is.True", "flag IS TRUE", {}},
      {"flag", "is.false", "flag IS FALSE", {}},
      {"age", "not.eq.3", "(not (age = ?))", {Value("3")}},
      {"not.age", "eq.3", "(not (age = ?))", {Value("3")}},
      {"not", "(a.eq.1,b.eq.2)", "(not (a = ? and b = ?))", {Value("1"), Value("2")}},
      {"or", "(a.eq.1,b.gt.2)", "(a = ? or b > ?)", {Value("1"), Value("2")}},
      {"or", "a.eq.1,b.gt.2", "(a = ? or b > ?)", {Value("1"), Value("2")}},
      {"and", "(a.eq.1,c.in.(3,4))", "(a = ? and c IN (?,?))", {Value("1"), Value("3"), Value("4")}},
      {"or", "(a.eq.1,not.and(b.eq.2,c.is.null))", "(a = ? or (not ((b = ? and c IS NULL))))", {Value("1"), Value("2")}},
      {"or", "(a.eq.1,,b.eq.2)", "(a = ? or b = ?)", {Value("1"), Value("2")}},
      {" spaced ", "eq.1", " spaced  = ?", {Value("1")}},
      {"\xd0\xb8\xd0\xbc\xd1\x8f", "eq.x", "\xd0\xb8\xd0\xbc\xd1\x8f = ?", {Value("x")}},  // a Cyrillic column
      {"a$b", "eq.1", "a$b = ?", {Value("1")}},
      {"x", "", "", {}},
  };
  for (const auto& c : cases) {
    auto r = getQueryOptionsByInput(c.key, c.value, "sqlite");
    ASSERT_TRUE(r) << c.key << "=" << c.value << ": " << r.error().Text();
    EXPECT_EQ(Exprs(*r), c.expr) << c.key << "=" << c.value;
    EXPECT_EQ(Values(*r), c.values) << c.key << "=" << c.value;
    // Each bound value must have exactly one name.
    EXPECT_EQ(Names(*r).size(), Values(*r).size()) << c.key << "=" << c.value;
  }
}

TEST(FilterGrammar, NamesFollowTheirValues) {
  // is.null binds nothing and so adds no name, while each of b's two IN values is named "b".
  auto r = getQueryOptionsByInput("or", "(a.eq.1,b.in.(2,3),c.is.null,d.like.x)", "sqlite");
  ASSERT_TRUE(r);
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"a", "b", "b", "d"}));
}

// PostgreSQL and YDB use ILIKE, and the other dialects wrap both sides in UPPER. PostgreSQL and
// Firebird write IS TRUE or IS FALSE. T-SQL, Oracle and YDB instead bind a boolean and exclude
// NULL.
TEST(FilterGrammar, OperatorFormsPerDialect) {
  struct Case {
    std::string dbType, key, value, expr;
    List values;
  } cases[] = {
      {"postgresql", "n", "ilike.*x", "n ILIKE ?", {Value("%x")}},
      {"ydb", "n", "ilike.*x", "n ILIKE ?", {Value("%x")}},
      {"mssql", "n", "ilike.*x", "UPPER(n) LIKE UPPER(?)", {Value("%x")}},
      {"oracle", "n", "ilike.*x", "UPPER(n) LIKE UPPER(?)", {Value("%x")}},
      {"firebird", "n", "ilike.*x", "UPPER(n) LIKE UPPER(?)", {Value("%x")}},
      {"postgresql", "f", "is.true", "f IS TRUE", {}},
      {"firebird", "f", "is.false", "f IS FALSE", {}},
      {"mssql", "f", "is.true", "(f = ? AND f IS NOT NULL)", {Value(true)}},
      {"oracle", "f", "is.FALSE", "(f = ? AND f IS NOT NULL)", {Value(false)}},
      {"ydb", "f", "not.is.true", "(not ((f = ? AND f IS NOT NULL)))", {Value(true)}},
  };
  for (const auto& c : cases) {
    auto r = getQueryOptionsByInput(c.key, c.value, c.dbType);
    ASSERT_TRUE(r) << c.dbType << " " << c.value;
    EXPECT_EQ(Exprs(*r), c.expr) << c.dbType << " " << c.value;
    EXPECT_EQ(Values(*r), c.values) << c.dbType << " " << c.value;
  }
}

// Operators must be lowercase and known. An is value other than null, true or false makes the
// error text the value itself. A not needs an operator after it and cannot repeat. Groups must be
// closed and not empty. IN members that are not JSON fail with the parser's offset. An empty key
// is refused.
TEST(FilterGrammar, Errors) {
  struct Case {
    std::string key, value, error;
  } cases[] = {
      {"x", "foo", R"(invalid query clause: "x.foo")"},
      {"x", "eqq.1", "unsupported operator [x.eqq.1]"},
      {"x", "EQ.1", "unsupported operator [x.EQ.1]"},
      {"x", "is.maybe", "is.maybe"},
      {"x", "not.eq", R"(invalid query clause: "x.not.eq")"},
      {"x", "not.not.eq.1", "unsupported operator [x.not.not.eq.1]"},
      {"and", "()", R"x(invalid sub query: "(())")x"},
      {"or", "(a.eq.1", R"x(incomplete sub query: "(a.eq.1")x"},
      {"or", "a.eq.1,(b.eq.2", R"(incomplete sub query: "(b.eq.2")"},
      {"x", "in.(a,b)", "failed parse IN data: invalid JSON at offset 1: invalid character"},
      {"", "eq.1", R"(invalid query clause: ".eq.1")"},
  };
  for (const auto& c : cases) {
    auto r = getQueryOptionsByInput(c.key, c.value, "postgresql");
    // Exprs(*r) runs only in the failure message, that is, only when r wrongly holds clauses.
    ASSERT_FALSE(r) << c.key << "=" << c.value << " compiled to " << Exprs(*r);
    EXPECT_EQ(r.error().Text(), c.error) << c.key << "=" << c.value;
  }
}

// Every column that is not a plain identifier is refused before anything is
// written, so none of these can reach the SQL text.
TEST(FilterGrammar, RefusesHostileColumnNames) {
  // Each name holds some character outside a plain identifier: punctuation, whitespace, a
  // parameter marker, a look-alike or invisible Unicode character, invalid UTF-8, NUL or a
  // newline.
  const std::string hostile[] = {
      "a;drop table users",
      "a--",
      "a/*x*/",
      "a'b",
      "\"a\"",
      "a b",
      "a\tb",
      "a=1 or 1",
      "x(select 1)",
      "a)",
      "$1",                // a PostgreSQL parameter marker
      "$name",             // an SQLite/YDB named parameter
      "a?",                // a marker of our own
      "a\xef\xbc\x9b",     // fullwidth semicolon
      "a\xef\xbc\x87",     // fullwidth apostrophe
      "a\xe2\x80\x99",     // right single quotation mark
      "a\xcd\xbe",         // Greek question mark, looks like ';'
      "a\xe2\x80\x8b",     // zero-width space
      "a\xc2\xa0",         // no-break space around the name
      "a\xff",             // invalid UTF-8
      std::string("a\0b", 3),
      "a\n",
  };
  for (const std::string& col : hostile) {
    auto r = getQueryOptionsByInput(col, "eq.1", "postgresql");
    ASSERT_FALSE(r) << json::Quote(col) << " compiled to " << Exprs(*r);
    // The error quotes the whole clause with json::Quote, the column followed by ".eq.1".
    EXPECT_EQ(r.error().Text(), "invalid query clause: " + json::Quote(col + ".eq.1"));
  }
}

TEST(FilterGrammar, TokenizerSplitsAtTopLevelCommas) {
  struct Case {
    std::string text;
    // Members are string_views into the input text.
    std::vector<std::string_view> members;
  } cases[] = {
      {"a.eq.1,and(b.eq.2,c.in.(3,4))", {"a.eq.1", "and(b.eq.2,c.in.(3,4))"}},
      {"((a,b))", {"a", "b"}},
      {"(a,,b,)", {"a", "", "b"}},
      {"(a)(b)", {"a)(b"}},
      {"()", {}},
      {"x.eq.\xc3\xa9,y", {"x.eq.\xc3\xa9", "y"}},
  };
  // Doubled outer parentheses are both removed. "(a)(b)" loses only its first and last character.
  // An inner empty member is kept while a trailing one is dropped, "()" has no members, and
  // multi-byte characters are never split.
  for (const auto& c : cases) EXPECT_EQ(tokenizeSubQueries(c.text), c.members) << c.text;
}

TEST(FilterGrammar, BoundsNestingDepth) {
  std::string deep;
  // Ten thousand nested and( groups must be refused with a depth error rather than parsed.
  for (int i = 0; i < 10000; ++i) deep += "and(";
  deep += "a.eq.1";
  for (int i = 0; i < 10000; ++i) deep += ")";
  auto r = parseQueryOptions(deep, "postgresql");
  ASSERT_FALSE(r);
  // Only the first 80 characters of the error are printed on failure.
  EXPECT_TRUE(r.error().Text().starts_with("query clause nested too deeply")) << r.error().Text().substr(0, 80);

  std::string nots;
  for (int i = 0; i < 10000; ++i) nots += "not.";
  // A long chain of not. prefixes is refused too.
  EXPECT_FALSE(parseQueryOptions(nots + "a.eq.1", "postgresql"));

  // A four-level mix of or, and and not is within the limit and nests its parentheses as written.
  std::string fine = "or(a.eq.1,and(b.eq.2,or(c.eq.3,not.d.eq.4)))";
  auto ok = parseQueryOptions(fine, "postgresql");
  ASSERT_TRUE(ok);
  EXPECT_EQ(Exprs(*ok), "(a = ? or (b = ? and (c = ? or (not (d = ?)))))");
}

}  // namespace
}  // namespace pelk::query
