// DML permissions matched by the names tables resolve to: every spelling of
// a listed table, unlisted tables, and a table created after the start.
#include <gtest/gtest.h>

#include <set>

#include "auth/permissions.h"

namespace pelk::auth {
namespace {

using Decision = TablePermissions::Decision;

// Resolves like SQLite: letters without regard to case, "main" for a name
// without a schema; only tables in `existing` resolve.  Counts the look-ups.
struct Catalogue {
  // Canonical keys of the tables that exist. "main.audit" is absent until a test inserts it.
  std::set<std::string> existing{"main.orders", "main.items"};
  int lookups = 0;
  // The closure captures `this`, so the Catalogue must outlive the TablePermissions built from it.
  // For example, "main.Orders" and "ORDERS" both resolve to "main.orders".
  TablePermissions::Lookup Lookup() {
    return [this](const Context&, const std::string& name) -> Result<std::optional<std::string>> {
      ++lookups;
      std::string n;
      for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A name that has a dot is taken as already schema-qualified.
      if (n.find('.') == std::string::npos) n = "main." + n;
      // An empty optional means no such table, which is distinct from a failed look-up.
      if (existing.count(n) == 0) return std::optional<std::string>();
      return std::optional<std::string>(n);
    };
  }
};

// Configured names are spelled differently from their canonical keys. "Orders" resolves to
// main.orders, while "main.audit" does not exist at the start.
config::DmlPermissions Tables() {
  return {{"Orders", {{"clerk", {"select", "insert"}}, {"anon", {"select"}}}},
          {"main.audit", {{"auditor", {"select"}}}}};
}

// Roles match exactly, so "Clerk" and "" are forbidden. An operation the role does not list is
// forbidden. "items" exists but is not listed, and "audit" is listed but does not exist, so both
// are kUnknownTable.
TEST(TablePermissions, ByRoleUnderEverySpelling) {
  Catalogue cat;
  TablePermissions perms(cat.Lookup(), Tables());
  const Context ctx = Context::Background();
  struct Case {
    std::string table, role, op;
    Decision want;
  } cases[] = {
      {"orders", "clerk", "insert", Decision::kAllowed},
      {"ORDERS", "anon", "select", Decision::kAllowed},
      {"main.Orders", "clerk", "select", Decision::kAllowed},
      {"orders", "anon", "insert", Decision::kForbidden},
      {"orders", "clerk", "delete", Decision::kForbidden},
      {"orders", "", "select", Decision::kForbidden},
      {"orders", "Clerk", "select", Decision::kForbidden},
      {"items", "clerk", "select", Decision::kUnknownTable},
      {"nowhere", "clerk", "select", Decision::kUnknownTable},
      {"audit", "auditor", "select", Decision::kUnknownTable},
  };
  for (const auto& c : cases) {
    auto d = perms.Check(ctx, c.table, c.role, c.op);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.table << " " << c.role << " " << c.op;
  }
}

TEST(TablePermissions, ATableCreatedLaterIsFoundByItsKey) {
  Catalogue cat;
  TablePermissions perms(cat.Lookup(), Tables());
  const Context ctx = Context::Background();
  EXPECT_EQ(*perms.Check(ctx, "audit", "auditor", "select"), Decision::kUnknownTable);
  cat.existing.insert("main.audit");
  // Once main.audit exists, "AUDIT" resolves to the configured key and is allowed.
  EXPECT_EQ(*perms.Check(ctx, "AUDIT", "auditor", "select"), Decision::kAllowed);
  // Resolved keys are kept: a known table costs its own look-up only.
  int before = cat.lookups;
  EXPECT_EQ(*perms.Check(ctx, "orders", "clerk", "select"), Decision::kAllowed);
  // Exactly one look-up, for "orders" itself, because the configured names' keys are already
  // resolved.
  EXPECT_EQ(cat.lookups, before + 1);
  EXPECT_TRUE(*perms.Listed(ctx, "main.audit"));
  EXPECT_FALSE(*perms.Listed(ctx, "items"));
}

// A failing lookup function makes Check return its error text unchanged instead of a decision.
TEST(TablePermissions, LookupFailuresAreReturned) {
  TablePermissions perms([](const Context&, const std::string&) -> Result<std::optional<std::string>> {
    return Fail("connection lost");
  }, Tables());
  auto d = perms.Check(Context::Background(), "orders", "clerk", "select");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "connection lost");
}

// PUT and PATCH both map to "update". A method with no mapping, such as HEAD, gives "".
TEST(OperationOf, MethodsToOperations) {
  EXPECT_EQ(OperationOf("GET"), "select");
  EXPECT_EQ(OperationOf("POST"), "insert");
  EXPECT_EQ(OperationOf("PUT"), "update");
  EXPECT_EQ(OperationOf("PATCH"), "update");
  EXPECT_EQ(OperationOf("DELETE"), "delete");
  EXPECT_EQ(OperationOf("HEAD"), "");
}

}  // namespace
}  // namespace pelk::auth
