/*
 * Turns table names into canonical names, either by per-kind folding rules or through a supplied
 * lookup, and caches each route spelling with the validation routine configured for its table.
 * entry serves known spellings under mu_ and otherwise calls the lookup without the lock. For a
 * new table it has resolveKeys map configuration keys to canonical names before storing the entry.
 * Clear empties the cache and the key state, so the next miss resolves every key again.
 */
#include "db/table_names.h"

#include "db/db.h"
#include "misc/errors.h"

namespace pelk::db {
namespace {

// Splits at every dot and keeps empty pieces: "a..b" gives "a", "", "b", and "" gives one empty
// part, which FoldTableName then refuses.
std::vector<std::string> SplitDots(std::string_view name) {
  std::vector<std::string> parts;
  while (true) {
    size_t dot = name.find('.');
    parts.emplace_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    name.remove_prefix(dot + 1);
  }
}

// ASCII only: the databases fold other letters by rules of their character
// sets, and a name that differs there is left to differ.
std::string asciiUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Schema-qualified kinds: one part takes the default schema, two are
// schema.table, more cannot be told apart from other objects.
std::optional<std::string> Qualified(std::vector<std::string> parts, std::string_view default_schema) {
  if (parts.size() == 1) return std::string(default_schema) + "." + parts[0];
  if (parts.size() == 2) return parts[0] + "." + parts[1];
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FoldTableName(std::string_view kind, std::string_view name,
                                         std::string_view default_schema) {
  std::vector<std::string> parts = SplitDots(name);
  for (const std::string& p : parts) {
    if (p.empty()) return std::nullopt;
  }
  if (kind == "oracle") {
    for (std::string& p : parts) p = asciiUpper(std::move(p));
    // The default schema is upper-cased too, so "orders" with default "app" gives "APP.ORDERS".
    return Qualified(std::move(parts), asciiUpper(std::string(default_schema)));
  }
  if (kind == "firebird") {
    // Firebird takes one part only, so "a.b" gives nullopt.
    if (parts.size() != 1) return std::nullopt;
    return asciiUpper(std::move(parts[0]));
  }
  if (kind == "mssql" || kind == "sqlite") {
    for (std::string& p : parts) p = asciiLower(std::move(p));
    // For sqlite, default_schema is ignored: "Orders" gives "main.orders".
    return Qualified(std::move(parts), kind == "sqlite" ? "main" : asciiLower(std::string(default_schema)));
  }
  // Any other kind keeps the name as written, however many parts it has.
  return std::string(name);
}

TableNames::Lookup TableNames::Folding(std::string kind, std::string default_schema) {
  // The Context is ignored, and this lookup never returns an error.
  return [kind = std::move(kind), schema = std::move(default_schema)](const Context&, const std::string& name) {
    return Result<std::optional<std::string>>(FoldTableName(kind, name, schema));
  };
}

TableNames::TableNames(Lookup lookup, std::map<std::string, std::string> validation, size_t capacity)
    : lookup_(std::move(lookup)), validation_(std::move(validation)), capacity_(capacity) {}

Result<std::string> TableNames::ValidatorFor(const Context& ctx, const std::string& name) {
  // With no validation configured, no lookup is made, so even a name that reaches no table gets
  // "".
  if (validation_.empty()) return std::string();
  auto e = entry(ctx, name);
  if (!e) return Fail(e.error());
  if (!*e) return Fail(misc::ErrTableNotFound(name));
  return (*e)->validator;
}

Result<std::optional<std::string>> TableNames::Resolve(const Context& ctx, const std::string& name) {
  auto e = entry(ctx, name);
  if (!e) return Fail(e.error());
  // Unlike ValidatorFor, a name that reaches no table is not an error here.
  if (!*e) return std::optional<std::string>();
  return std::optional<std::string>((*e)->canonical);
}

void TableNames::Clear() {
  std::lock_guard lk(mu_);
  names_.clear();
  keys_.clear();
  pending_.clear();
  // Resetting keys_loaded_ makes the next resolveKeys retry every configured key, not only
  // pending_.
  keys_loaded_ = false;
}

Result<std::optional<TableNames::Entry>> TableNames::entry(const Context& ctx, const std::string& name) {
  {
    std::lock_guard lk(mu_);
    if (auto it = names_.find(name); it != names_.end()) return std::optional<Entry>(it->second);
  }
  // The database is asked without the lock, so one slow lookup does not hold
  // up the names already known.
  auto canonical = lookup_(ctx, name);
  if (!canonical) return Fail(canonical.error());
  // Unknown names are never cached and skip resolveKeys, so each repeat calls lookup_ again.
  if (!*canonical) return std::optional<Entry>();
  // A table not seen before may be one that a configuration key could not
  // reach until now.
  if (auto s = resolveKeys(ctx); !s) return Fail(s.error());
  std::lock_guard lk(mu_);
  Entry e{**canonical, {}};
  if (auto it = keys_.find(e.canonical); it != keys_.end()) e.validator = it->second;
  // A full cache is dropped whole rather than losing one entry: with capacity 1024, the 1025th
  // distinct name empties it first.
  if (names_.size() >= capacity_) names_.clear();
  // If another thread stored this name meanwhile, emplace keeps that entry, and this call still
  // returns its own.
  names_.emplace(name, e);
  return std::optional<Entry>(std::move(e));
}

Status TableNames::resolveKeys(const Context& ctx) {
  std::vector<std::string> todo;
  {
    std::lock_guard lk(mu_);
    if (!keys_loaded_) {
      for (const auto& [key, routine] : validation_) todo.push_back(key);
    } else {
      todo = pending_;
    }
  }
  if (todo.empty()) return Ok();
  std::unordered_map<std::string, std::string> found;
  std::vector<std::string> still;
  for (const std::string& key : todo) {
    auto canonical = lookup_(ctx, key);
    // An error leaves keys_, pending_ and keys_loaded_ untouched, so the same keys are tried again
    // on the next new name.
    if (!canonical) return Fail(canonical.error());
    if (*canonical) {
      // When two keys reach one table, emplace keeps the first in the map's key order.
      found.emplace(**canonical, validation_.at(key));
    } else {
      still.push_back(key);
    }
  }
  std::lock_guard lk(mu_);
  for (auto& [canonical, routine] : found) keys_.insert_or_assign(canonical, std::move(routine));
  pending_ = std::move(still);
  keys_loaded_ = true;
  return Ok();
}

Result<std::optional<std::string>> DB::ResolveTable(const Context& ctx, const std::string& name) {
  (void)ctx;
  // Folds by the database's type with an empty default schema; ctx is unused and the call never
  // fails.
  return FoldTableName(Type(), name, "");
}

}  // namespace pelk::db
