#include "db/table_names.h"

#include <gtest/gtest.h>

#include <set>

#include "misc/errors.h"

namespace pelk::db {
namespace {

TEST(FoldTableName, FollowsEachDatabasesRules) {
  struct Case {
    std::string kind, name, schema;
    std::optional<std::string> want;
  } cases[] = {
      {"oracle", "orders", "scott", "SCOTT.ORDERS"},
      {"oracle", "Scott.Orders", "scott", "SCOTT.ORDERS"},
      {"oracle", "a.b.c", "scott", std::nullopt},
      {"firebird", "Orders", "", "ORDERS"},
      {"firebird", "api.orders", "", std::nullopt},
      {"mssql", "ORDERS", "dbo", "dbo.orders"},
      {"mssql", "DBO.Orders", "dbo", "dbo.orders"},
      {"mssql", "sales.Orders", "dbo", "sales.orders"},
      {"mssql", "db.dbo.orders", "dbo", std::nullopt},
      {"sqlite", "Items", "", "main.items"},
      {"sqlite", "MAIN.items", "", "main.items"},
      {"ydb", "Dir/Items", "", "Dir/Items"},
      {"oracle", "a..b", "scott", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldTableName(c.kind, c.name, c.schema), c.want) << c.kind << " " << c.name;
  }
}

// A database of two tables, reachable under any letter case, that counts
// how often it is asked.
struct FakeCatalogue {
  std::set<std::string> tables = {"orders", "audit"};
  int asked = 0;
  TableNames::Lookup Lookup() {
    return [this](const Context&, const std::string& name) -> Result<std::optional<std::string>> {
      ++asked;
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("public.")) lower = lower.substr(7);
      if (!tables.count(lower)) return std::optional<std::string>();
      return std::optional<std::string>("public." + lower);
    };
  }
};

TEST(TableNames, ValidationFollowsTheTableUnderEverySpelling) {
  FakeCatalogue db;
  TableNames names(db.Lookup(), {{"ORDERS", "api.can_write"}, {"later", "api.check_later"}});
  Context ctx;
  for (std::string spelling : {"orders", "Orders", "public.ORDERS"}) {
    auto v = names.ValidatorFor(ctx, spelling);
    ASSERT_TRUE(v) << spelling;
    EXPECT_EQ(*v, "api.can_write") << spelling;
  }
  EXPECT_EQ(*names.ValidatorFor(ctx, "audit"), "");

  // A name that reaches no table is refused, and not kept.
  int before = db.asked;
  for (int i = 0; i < 2; ++i) {
    auto v = names.ValidatorFor(ctx, "nosuch");
    ASSERT_FALSE(v);
    EXPECT_EQ(misc::FindWrapper(v.error())->Code, "PELK056");
    EXPECT_EQ(misc::FindWrapper(v.error())->HTTPStatus(), 404);
  }
  EXPECT_GT(db.asked, before + 1);

  // A table created after the keys were resolved is never reached without
  // its validation: a name not seen before resolves the missing keys again.
  db.tables.insert("later");
  EXPECT_EQ(*names.ValidatorFor(ctx, "LATER"), "api.check_later");

  // Known names are not asked again until Clear.
  before = db.asked;
  EXPECT_EQ(*names.ValidatorFor(ctx, "Orders"), "api.can_write");
  EXPECT_EQ(db.asked, before);
  names.Clear();
  EXPECT_EQ(*names.ValidatorFor(ctx, "Orders"), "api.can_write");
  EXPECT_GT(db.asked, before);
}

TEST(TableNames, WithoutValidationNothingIsAskedAndTheCacheIsBounded) {
  FakeCatalogue db;
  TableNames none(db.Lookup(), {});
  EXPECT_EQ(*none.ValidatorFor(Context(), "whatever"), "");
  EXPECT_EQ(db.asked, 0);

  TableNames names(db.Lookup(), {}, /*capacity=*/2);
  for (std::string spelling : {"orders", "ORDERS", "Orders"}) {
    auto r = names.Resolve(Context(), spelling);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "public.orders");
  }
  // The third spelling emptied the full cache: "orders" is asked again.
  int before = db.asked;
  ASSERT_TRUE(names.Resolve(Context(), "orders"));
  EXPECT_EQ(db.asked, before + 1);
}

}  // namespace
}  // namespace pelk::db
