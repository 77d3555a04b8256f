/*
 * Resolves a route's table name to its canonical name, finds the roles configured for that table,
 * and says whether a role may run an operation there. Every configuration key starts out pending.
 * rolesOf looks in resolved_ first and, only on a miss, runs resolvePending to resolve the keys
 * still pending, then looks again. mu_ guards resolved_ and pending_.
 */
#include "auth/permissions.h"

#include <algorithm>

namespace pelk::auth {

// Methods are matched exactly and case-sensitively, so "get" yields "", as HEAD does.
std::string_view OperationOf(std::string_view method) {
  if (method == "GET") return "select";
  if (method == "POST") return "insert";
  if (method == "PUT" || method == "PATCH") return "update";
  if (method == "DELETE") return "delete";
  return "";
}

TablePermissions::TablePermissions(Lookup lookup, config::DmlPermissions tables)
    : lookup_(std::move(lookup)), tables_(std::move(tables)) {
  // Nothing is resolved yet: the first name that reaches a table triggers a pass over all these
  // keys.
  for (const auto& [key, roles] : tables_) pending_.push_back(key);
}

Result<TablePermissions::Decision> TablePermissions::Check(const Context& ctx, const std::string& name,
                                                           std::string_view role, std::string_view operation) {
  auto roles = rolesOf(ctx, name);
  if (!roles) return Fail(roles.error());
  if (*roles == nullptr) return Decision::kUnknownTable;
  auto it = (*roles)->find(std::string(role));
  // A role absent from the table's map and a role lacking the operation are refused alike.
  if (it == (*roles)->end() || std::find(it->second.begin(), it->second.end(), operation) == it->second.end()) {
    return Decision::kForbidden;
  }
  return Decision::kAllowed;
}

Result<bool> TablePermissions::Listed(const Context& ctx, const std::string& name) {
  auto roles = rolesOf(ctx, name);
  if (!roles) return Fail(roles.error());
  return *roles != nullptr;
}

Result<const TablePermissions::Roles*> TablePermissions::rolesOf(const Context& ctx, const std::string& name) {
  auto canonical = lookup_(ctx, name);
  if (!canonical) return Fail(canonical.error());
  // A name that reaches no table is answered at once, without retrying pending keys, since no key
  // could match it.
  if (!*canonical) return nullptr;
  auto find = [&]() -> const Roles* {
    std::lock_guard lock(mu_);
    auto it = resolved_.find(**canonical);
    return it == resolved_.end() ? nullptr : it->second;
  };
  if (const Roles* roles = find()) return roles;
  // The table may be one a key could not reach until now.
  if (Status s = resolvePending(ctx); !s) return Fail(s.error());
  return find();
}

Status TablePermissions::resolvePending(const Context& ctx) {
  std::vector<std::string> todo;
  {
    std::lock_guard lock(mu_);
    todo = pending_;
  }
  if (todo.empty()) return Ok();
  // The database is asked without the lock, so a slow look-up does not hold
  // up the tables already resolved.
  std::vector<std::pair<std::string, const Roles*>> found;
  std::vector<std::string> still;
  for (const std::string& key : todo) {
    auto canonical = lookup_(ctx, key);
    // One failed lookup abandons the pass with nothing recorded, so every key stays pending for
    // the next miss.
    if (!canonical) return Fail(canonical.error());
    if (*canonical) {
      found.emplace_back(**canonical, &tables_.at(key));
    } else {
      still.push_back(key);
    }
  }
  std::lock_guard lock(mu_);
  for (auto& [canonical, roles] : found) resolved_.insert_or_assign(canonical, roles);
  // A key resolved by a concurrent call is not pending any more either way.
  std::erase_if(pending_,
                [&](const std::string& k) { return std::find(still.begin(), still.end(), k) == still.end(); });
  return Ok();
}

}  // namespace pelk::auth
