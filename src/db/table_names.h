// Table names as each database resolves them.
//
// The DML endpoint reaches a table under every spelling its database accepts:
// "orders", "ORDERS" and "public.orders" may all be one table.  What the
// configuration keys by table (validation functions) must follow the table,
// not its spelling, so route names and configuration keys are both compared
// in the form the database resolves them to, the canonical name.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "misc/context.h"
#include "misc/result.h"

namespace pelk::db {

// The canonical name of `name` (plain identifiers joined by dots, as the DML
// endpoint accepts them) by the rules a database kind applies to unquoted
// names, or nullopt when those rules cannot tell what it names:
//  - "oracle": upper case; SCHEMA.TABLE, one part takes `default_schema`;
//  - "firebird": upper case, one part (there are no schemas);
//  - "mssql": compared without regard to case (written in lower case);
//    schema.table, one part takes `default_schema` (normally "dbo");
//  - "sqlite": compared without regard to ASCII case; schema.table, one part
//    takes "main";
//  - any other kind: the name as written.
std::optional<std::string> FoldTableName(std::string_view kind, std::string_view name,
                                         std::string_view default_schema);

// Resolves route table names and finds the validation routine configured for
// the table they reach, under whatever spelling either was written.  Asks the
// database (through `lookup`) only on a miss; a name that reaches no table is
// never kept, and at most `capacity` names are, so a client making up names
// cannot grow it.  Configuration keys are resolved on first use and again
// after Clear; a key that reaches no table yet is tried again whenever a name
// not seen before is resolved, so a table created later is never reached
// without its validation.  Safe to share between threads.
class TableNames {
 public:
  // The canonical name of a table, nullopt when the database has none by
  // that name, or an error when it could not be asked.
  using Lookup = std::function<Result<std::optional<std::string>>(const Context&, const std::string&)>;
  // A lookup by FoldTableName, for kinds whose names are resolved by rule.
  static Lookup Folding(std::string kind, std::string default_schema);

  TableNames(Lookup lookup, std::map<std::string, std::string> validation, size_t capacity = 1024);
  TableNames(const TableNames&) = delete;
  TableNames& operator=(const TableNames&) = delete;

  // The validation routine of the table `name` reaches, "" when none is
  // configured.  Without any configured validation nothing is resolved and
  // "" is returned at once.  With some, a name that reaches no table is the
  // 404 "PELK056" (misc::ErrTableNotFound); a lookup failure is returned as it is.
  Result<std::string> ValidatorFor(const Context& ctx, const std::string& name);

  // The canonical name `name` reaches, or nullopt.
  Result<std::optional<std::string>> Resolve(const Context& ctx, const std::string& name);

  // Forgets every resolution (the catalogue was reloaded: tables may have
  // been created, dropped or renamed).
  void Clear();

 private:
  struct Entry {
    std::string canonical;
    std::string validator;
  };
  // The entry of `name`, looked up and stored when missing.
  Result<std::optional<Entry>> entry(const Context& ctx, const std::string& name);
  // Resolves the configuration keys not resolved yet.
  Status resolveKeys(const Context& ctx);

  Lookup lookup_;
  const std::map<std::string, std::string> validation_;
  const size_t capacity_;

  std::mutex mu_;
  std::unordered_map<std::string, Entry> names_;        // route spelling to its table
  std::unordered_map<std::string, std::string> keys_;   // canonical name to its validation routine
  std::vector<std::string> pending_;                    // configuration keys that reach no table yet
  bool keys_loaded_ = false;
};

}  // namespace pelk::db
