// `YaDB`: the DB adapter of a YDB datasource.
//
// YDB has no stored routines here, so the adapter serves the DML endpoint
// only.  YDB is strictly typed: every argument is converted to the type of
// the table column it belongs to, read once per table from the table's
// description and kept for the life of the process.  Statements run on
// sessions from a pool, each in one serializable read-write transaction,
// through the retrier, which runs them again on the failures YDB calls
// retryable (an insert not after a failure that may have committed it).
// The adapter talks to YDB only through the client interface of
// db/ydb/client.h.  Safe to share between threads.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "db/pool.h"
#include "db/ydb/cast.h"
#include "db/ydb/client.h"
#include "db/ydb/retry.h"

namespace pelk::db {

class YaDB final : public DB {
 public:
  using Schema = std::vector<ydb::SchemaInfo>;
  using SessionPool = Pool<ydb::Session>;

  struct Options {
    // Opening the driver, the first session and everything between.
    std::chrono::milliseconds create_timeout{5000};
    ydb::RetrySettings retry;
  };

  // Opens the driver on the datasource's connection string, then the session
  // pool (the settings of the generic pool), and takes one session, all
  // within `create_timeout`.  Errors are shortened (ydb::shortError); when
  // the time ran out, the error is a deadline error.
  static Result<std::shared_ptr<YaDB>> New(const config::Datasource& ds, const ydb::DriverOpener& open,
                                           Options options);
  static Result<std::shared_ptr<YaDB>> New(const config::Datasource& ds, const ydb::DriverOpener& open) {
    return New(ds, open, Options{});
  }
  ~YaDB() override;

  RoutineCache* Cache() override { return nullptr; }
  // Closes the session pool; sessions still leased close when they return.
  Status Close() override;
  std::optional<PoolStats> GetPoolStats() const override { return pool_->GetStats(); }
  bool DmlEnabled() const override { return ds_.DmlEnabled; }
  const std::string& Name() const override { return ds_.Name; }
  std::string Type() const override { return "ydb"; }
  bool NeedUpperCase() const override { return false; }
  std::vector<std::string> GetBlobTypeName() const override { return {"STRING"}; }
  std::vector<std::string> GetSingleParamTypeNames() const override { return {"STRING"}; }

  // Always "PELK001": there are no routines.
  Result<std::vector<RoutinePtr>> GetProceduresByName(const std::string& name) const override;
  // Nothing to load or print.
  Status InitCache(const Context& ctx) override;
  Status ReloadCache(const Context& ctx) override;
  // Never reached (no routine is ever found); "PELK001".
  Result<ExecuteRequestResult> ExecuteRequest(const Context& ctx, const Pairs& pairs, const RpcBody& body) override;

  // Casts the arguments, then runs the statement in the retrier and streams
  // its rows.  A failure before the first row is retried as the retrier
  // decides; once the writer has been given anything, a failure is final,
  // so no row is ever written twice.  Errors: casting errors shortened;
  // "select data query failed: %w" with the shortened failure.
  Status SelectQuery(const Context& ctx, const Statement& st) override;
  // Refuse a return mode, cast, run in the retrier; -1 as the count, which
  // YDB does not report.  An insert sends its rows as one list (AS_TABLE)
  // and is not run again after a failure that may have committed it.
  // Errors: casting errors shortened; "upsert query failed: %w", shortened
  // (a YDB failure shows its own text only).
  Result<int64_t> InsertQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> UpdateQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> DeleteQuery(const Context& ctx, const Statement& st) override;

  // The tables at the root of the database (those the DML endpoint can name;
  // directories and YDB's own entries are left out), each described through
  // GetSchema and so kept in its cache.  Errors: "list tables: %w" or the
  // schema lookup's, shortened.
  Result<std::vector<TableInfo>> GetTables(const Context& ctx) override;
  // A YQL type text by ydb::JsonSchemaOf; a text it cannot read takes any value.
  Value JsonSchemaOf(const std::string& type) const override;

  // The columns of `table`, described once and then served from the cache.
  // A dotted name ("schema.table") is the table at that path below the
  // database ("schema/table").
  // Concurrent first lookups of one table may each describe it; the last
  // store wins.  Error: "error get table schema %s: %w" (shortened cause).
  Result<std::shared_ptr<const Schema>> GetSchema(const Context& ctx, const std::string& table);

  // The typed parameters of a statement: argument i converted by the column
  // names[i] (ydb::castValue); an argument whose column the table lacks, or
  // that has no name, typed by its own kind.  The first error stops.
  Result<std::vector<ydb::TypedValue>> castValues(const Context& ctx, const std::string& table,
                                                  const std::vector<Value>& args,
                                                  const std::vector<std::string>& names);

  SessionPool& Sessions() { return *pool_; }

 private:
  YaDB(config::Datasource ds, std::string database, std::unique_ptr<ydb::Driver> driver, Options options);

  // Runs `op` on a pooled session in the retrier; a session a failure
  // condemns is dropped instead of going back to the pool.  When `op` is
  // not idempotent, a failure after which it may have taken effect
  // (UNDETERMINED, the transport's) is final.
  Status doTx(const Context& ctx, bool idempotent, const std::function<Status(ydb::Session&)>& op);
  // Casts and builds the statement as sent; an insert's rows go as one
  // list parameter (ydb::buildInsert).
  Result<ydb::Query> prepare(const Context& ctx, const Statement& st, bool insert);
  Result<int64_t> execute(const Context& ctx, const Statement& st, bool insert);

  config::Datasource ds_;
  std::string database_;
  Options options_;
  // Declared before the pool: sessions need the driver until they are gone.
  std::unique_ptr<ydb::Driver> driver_;
  std::unique_ptr<SessionPool> pool_;

  std::shared_mutex schemaMu_;
  std::unordered_map<std::string, std::shared_ptr<const Schema>> tablesSchemaCache_;
};

}  // namespace pelk::db
