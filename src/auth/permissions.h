// The DML permissions of one datasource ("dmlTables"): which tables its DML
// endpoint reaches at all, and which operations each role may run on them.
//
// Tables are compared by the name the database resolves them to, never by
// their spelling: "orders", "ORDERS" and "public.orders" may be one table,
// and the configuration key and the route name are both resolved through
// the datasource's own lookup.  A key is resolved once it reaches a table
// and kept; a key that reaches none yet is tried again whenever a route
// name reaches a table no key matches, so a table created after start-up
// gets its permissions the moment it is used.  Safe to share between
// threads.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "misc/context.h"
#include "misc/result.h"

namespace pelk::auth {

class TablePermissions {
 public:
  // The canonical name of the table a name reaches, nullopt when it reaches
  // none, or an error when the database could not be asked.
  using Lookup = std::function<Result<std::optional<std::string>>(const Context&, const std::string&)>;
  enum class Decision { kAllowed, kUnknownTable, kForbidden };

  TablePermissions(Lookup lookup, config::DmlPermissions tables);
  TablePermissions(const TablePermissions&) = delete;
  TablePermissions& operator=(const TablePermissions&) = delete;

  // Whether `role` may run `operation` ("select", "insert", "update",
  // "delete") on the table `name` (as written in /dml/{table}) reaches:
  // kUnknownTable when it reaches no listed table.  Lookup failures are
  // returned as they are.
  Result<Decision> Check(const Context& ctx, const std::string& name, std::string_view role,
                         std::string_view operation);
  // Whether `name` reaches a listed table (the API description shows only those).
  Result<bool> Listed(const Context& ctx, const std::string& name);

 private:
  using Roles = std::map<std::string, std::vector<std::string>>;
  // The roles of the listed table `name` reaches; nullptr when none.
  Result<const Roles*> rolesOf(const Context& ctx, const std::string& name);
  // Resolves the keys that reached no table so far.
  Status resolvePending(const Context& ctx);

  Lookup lookup_;
  const config::DmlPermissions tables_;

  std::mutex mu_;
  std::unordered_map<std::string, const Roles*> resolved_;  // canonical name to its roles
  std::vector<std::string> pending_;                        // keys that reach no table yet
};

// The permission a DML method needs: "select" for GET, "insert" for POST,
// "update" for PUT and PATCH, "delete" for DELETE; "" for any other.
std::string_view OperationOf(std::string_view method);

}  // namespace pelk::auth
