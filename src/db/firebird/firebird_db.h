// `FirebirdDB`: the DB adapter of a Firebird datasource.
//
// Publishes the functions and procedures of one package (the datasource's
// `parsingSchema`, upper-cased), passes the request to a routine through the
// transaction's context variables (RDB$SET_CONTEXT/RDB$GET_CONTEXT in the
// USER_TRANSACTION namespace) and uploaded files through the global temporary
// table PELK_FILES; runs DML in transactions, checked by the per-table
// validation functions, with a multi-row insert all or nothing.  Connections
// come from a pool of its own.  Safe to share between threads.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "db/firebird/conn.h"
#include "db/pool.h"
#include "db/reload.h"
#include "db/table_names.h"

namespace pelk::db {

class FirebirdDB final : public DB {
 public:
  using ConnPool = Pool<fb::Conn>;

  // Reads the connection string, opens the pool (sizes from minCons/maxCons
  // when given, else defaults) and pings the server within five seconds.
  // Fails with the connection-string error or the server's.
  static Result<std::shared_ptr<FirebirdDB>> New(const config::Datasource& ds);
  // Stops the reload timer and closes the pool if Close was not called.
  ~FirebirdDB() override;

  RoutineCache* Cache() override { return &routineCache; }
  // Logs the pool statistics at debug level, stops the timer, closes the pool.
  Status Close() override;
  bool DmlEnabled() const override { return ds.DmlEnabled; }
  const std::string& Name() const override { return ds.Name; }
  std::string Type() const override { return "firebird"; }
  bool NeedUpperCase() const override { return true; }
  std::vector<std::string> GetBlobTypeName() const override { return {"BLOB"}; }
  std::vector<std::string> GetSingleParamTypeNames() const override { return {"VARCHAR", "BLOB"}; }

  // Looks the name up upper-cased; "PELK001" when unknown.
  Result<std::vector<RoutinePtr>> GetProceduresByName(const std::string& name) const override;
  // Loads the catalogue (errors unchanged), prints the routine list in debug
  // mode, creates PELK_FILES when missing ("PELK019") and starts the reload
  // timer with a positive interval; it ends when `ctx` is cancelled or at Close.
  Status InitCache(const Context& ctx) override;
  // Catalogue load; "PELK014" on failure, the old catalogue staying in place.
  Status ReloadCache(const Context& ctx) override;
  std::optional<PoolStats> GetPoolStats() const override { return pool_->GetStats(); }
  CatalogueStats GetCatalogueStats() const override { return reloads_.Get(); }
  // A pooled connection's own ping.
  Status Ping(const Context& ctx) override;
  // Calls the routine in one transaction: the header pairs, the files, the
  // call with the arguments in parameter order, the response values, commit.
  // A call that leaves out a parameter before one it gives is "PELK003".
  Result<ExecuteRequestResult> ExecuteRequest(const Context& ctx, const Pairs& pairs, const RpcBody& body) override;

  // Each statement runs in a transaction, after the table's validation
  // function (if any) allowed the operation.  Of the header pairs only the
  // caller's claims are stored, before the validation; parameter names are
  // not used; a return mode is refused.  Rows stream with the
  // result's column labels and the type name "UNKNOWN".
  Status SelectQuery(const Context& ctx, const Statement& st) override;
  // One statement per row: the arguments hold the values of all rows, the
  // query the placeholders of one; all rows or none are inserted.
  Result<int64_t> InsertQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> UpdateQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> DeleteQuery(const Context& ctx, const Statement& st) override;

  // The user's tables and views (RDB$RELATION_FIELDS of the non-system
  // relations, the adapter's PELK_FILES left out) with their columns' types
  // (see fb::columnTypeName), nullability and descriptions.  Names that need
  // quotes are left out: the DML endpoint writes names unquoted.
  Result<std::vector<TableInfo>> GetTables(const Context& ctx) override;
  // Upper case, one part (Firebird has no schemas).
  Result<std::optional<std::string>> ResolveTable(const Context& ctx, const std::string& name) override;
  // By fb::jsonSchemaOf.
  Value JsonSchemaOf(const std::string& type) const override;

  // Prints the datasource header and the routine list to standard output.
  void PrintProceduresList();
  // The package's public functions and procedures, parameters in position
  // order; routines and parameters of types the adapter cannot serve are
  // left out with a warning.  Errors: "PELK031" (query), "PELK004" (a row
  // that cannot be read).
  Result<std::vector<Routine>> GetRoutines(const Context& ctx);

 private:
  FirebirdDB(config::Datasource ds, std::unique_ptr<ConnPool> pool);
  Status fillCache(const Context& ctx);
  Status createFilesTable(const Context& ctx);
  // A pooled connection with a transaction begun.  A connection that died
  // while idle (the server restarted) is dropped and the next one tried.
  Result<ConnPool::Lease> begin(const Context& ctx);
  Result<int64_t> runDml(const Context& ctx, const Statement& st, const std::string& operation);
  Status validateDml(const Context& ctx, fb::Conn& conn, const std::string& table, const std::string& operation);
  // Stores the pairs as the transaction's context variables in one
  // statement ("PELK018" on failure); nothing for none.
  Status storePairs(const Context& ctx, fb::Conn& conn, const Pairs& pairs);

  config::Datasource ds;
  TableNames names_;
  std::unique_ptr<ConnPool> pool_;
  RoutineCache routineCache;
  ReloadCounter reloads_;
  ReloadTimer timer_;
  // Bumped by every catalogue load; connections drop statements prepared
  // for an older catalogue, whose routines may have changed.
  std::atomic<uint64_t> generation_{0};
};

// Builds the adapter of a "firebird" datasource (see FirebirdDB::New).
Result<DBPtr> NewFirebirdDB(const config::Datasource& ds);

namespace fb {

// Field-type code of the catalogue to type name; empty for a code the
// adapter does not serve.
std::string fieldTypeName(int64_t code);
// Whether `name` is one of the type names of that table.
bool isFieldTypeName(const std::string& name);
// The type name of a table column from its domain: the field-type name,
// except "NUMERIC" for a scaled integer, "FLOAT", "BLOB SUB_TYPE TEXT", and
// "CHAR CHARACTER SET OCTETS" / "VARCHAR CHARACTER SET OCTETS" for texts of
// bytes; empty for a code the adapter does not know.
std::string columnTypeName(int64_t code, int64_t scale, int64_t subtype, int64_t charset);
// The JSON Schema of a value of a routine's or a column's type name as the
// adapter reads it: integers (int32 up to INTEGER), numbers, booleans, DATE
// and TIMESTAMP as RFC 3339 instants, texts (TIME among them) as strings,
// binary BLOBs and OCTETS texts as base64 bytes, an unknown name as any JSON.
Value jsonSchemaOf(std::string_view type);
// The routine's arguments in its parameter order, or "PELK003" when a given
// name is not a parameter, a list stands for a single value, or a parameter
// is left out before one that is given (Firebird fills defaults only from
// the end).
Result<std::vector<const Value*>> orderedArgs(const RpcBody& body);

}  // namespace fb

}  // namespace pelk::db
