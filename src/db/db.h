// The datasource adapter interface and the routine model.
//
// Every configured datasource is served through one `DB`; the HTTP service and
// the argument binders see a datasource only through it.  Adapters are shared by
// all request handlers: every method is safe to call from many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "db/pool_stats.h"
#include "exporter/row_writer.h"
#include "json/value.h"
#include "misc/context.h"
#include "misc/result.h"

namespace boost::asio {
class io_context;
}

namespace pelk::db {

struct Parameter {
  std::string Name;  // may be empty for an unnamed PostgreSQL parameter
  std::string Type;  // type name as the catalogue gives it
  int64_t Pos = 0;
  bool Req = false;  // HasParams refuses a call that leaves this parameter unnamed
  bool Variadic = false;
  std::string InOut;  // "IN"/"OUT" (SQL Server, Firebird), Oracle IN_OUT, empty for PostgreSQL
};

struct Routine {
  std::string Name;
  std::string Type;  // "FUNCTION" or "PROCEDURE"
  std::string Schema;
  std::optional<std::string> RetType;
  std::vector<Parameter> Params;  // ordered by Pos
  std::string Description{};  // the routine's comment in the catalogue, if any
  bool TakesFiles = false;  // its source reads the uploaded-files table
};

using RoutinePtr = std::shared_ptr<const Routine>;
// Routine name to its overloads, in catalogue order.
using RoutineCache = cache::Cache<std::vector<RoutinePtr>>;

struct File {
  std::string Name;      // form field name
  std::string FileName;  // client's file name
  std::string MimeType;
  std::string Content;
};

struct RpcBody {
  std::vector<Value> Args;
  std::vector<std::string> Pars;  // parameter name per argument; empty = positional
  std::vector<File> Files;
  RoutinePtr Routine;
};

struct ExecuteRequestResult {
  Value Result;                 // null for procedures and SQL NULL
  std::string ResponseHeaders;  // raw "response.headers" session value
  std::optional<int64_t> ResponseCode;
};

// One name/value pair stored in the database session.
struct Pair {
  std::string Name;
  std::string Value;
};
using Pairs = std::vector<Pair>;

// One DML statement as the DML endpoint built it, handed to an adapter whole
// so that every adapter reads the same named fields.  The adapter only reads
// it; the writer belongs to the endpoint, which closes it.
struct Statement {
  Pairs HeaderPairs;                      // the request's header pairs
  std::string Table;                      // the route's {table} segment as requested
  std::string Query;                      // complete SQL text with the dialect's placeholders
  std::vector<Value> Args;                // bound values in placeholder order
  std::vector<std::string> ParamNames;    // the column each value belongs to
  std::string ReturnMode;                 // "", "full" or "keys" (changing statements only)
  exporter::RowWriter* Writer = nullptr;  // set for selects; else only with a return mode
};

// One column of a table or view, as the datasource's catalogue describes it.
struct TableColumn {
  std::string Name;
  std::string Type;  // the catalogue's type name, as JsonSchemaOf reads it
  bool Nullable = true;
  std::string Description;  // the column's comment, if any
};

// A table or view that the DML endpoint can reach under `Name`.
struct TableInfo {
  std::string Name;  // as written in /dml/{table}
  bool View = false;
  std::string Description;
  std::vector<TableColumn> Columns;  // in table order
};

// Catalogue loads since start, read by the metrics scrape.
struct CatalogueStats {
  uint64_t reloads = 0;   // successful reloads (the load at start-up is not one)
  uint64_t failures = 0;  // reloads that failed and left the previous catalogue in place
};

// Counts an adapter's catalogue reloads for GetCatalogueStats.  Safe to
// share between threads.
class ReloadCounter {
 public:
  // Counts the outcome of one reload and hands it back.
  Status Count(Status s) {
    ++(s ? reloads_ : failures_);
    return s;
  }
  CatalogueStats Get() const { return {reloads_.load(), failures_.load()}; }

 private:
  std::atomic<uint64_t> reloads_{0};
  std::atomic<uint64_t> failures_{0};
};

class DB {
 public:
  virtual ~DB() = default;

  // The routine cache, or nullptr for kinds without routines (SQLite, YDB).
  virtual RoutineCache* Cache() = 0;
  // Releases the pool.
  virtual Status Close() = 0;
  virtual bool DmlEnabled() const = 0;
  virtual const std::string& Name() const = 0;
  // "postgresql", "mssql", "oracle", "firebird", "sqlite" or "ydb".
  virtual std::string Type() const = 0;
  virtual bool NeedUpperCase() const = 0;
  virtual std::vector<std::string> GetBlobTypeName() const = 0;
  virtual std::vector<std::string> GetSingleParamTypeNames() const = 0;
  // Wraps a raw request body for a blob parameter.
  virtual Value GetBlobType(std::string bytes) const { return Value(Bytes{std::move(bytes)}); }

  // The overloads of `name`; "PELK001" when unknown.  Never an empty list.
  virtual Result<std::vector<RoutinePtr>> GetProceduresByName(const std::string& name) const = 0;
  // Loads the catalogue and starts background tasks that end with `ctx`.
  virtual Status InitCache(const Context& ctx) = 0;
  virtual Status ReloadCache(const Context& ctx) = 0;
  // Calls the bound routine in one transaction.
  virtual Result<ExecuteRequestResult> ExecuteRequest(const Context& ctx, const Pairs& pairs, const RpcBody& body) = 0;

  // Whether ExecuteRequestAsync calls without holding a thread.
  virtual bool CanExecuteAsync() const { return false; }
  using ExecuteDone = std::function<void(Result<ExecuteRequestResult>)>;
  // ExecuteRequest without holding the calling thread while the database
  // works: waits run on event loops (`loop` or one a connection already
  // waits on), and `done` gets the result exactly once, on a loop's thread or
  // on this one when the call fails before it starts.  A connection that
  // waited on a loop keeps it alive.  Adapters without such a path run
  // ExecuteRequest here and now.
  virtual void ExecuteRequestAsync(const Context& ctx, Pairs pairs, RpcBody body,
                                   std::shared_ptr<boost::asio::io_context> loop, ExecuteDone done) {
    (void)loop;
    done(ExecuteRequest(ctx, pairs, body));
  }

  // DML.  The changing statements return the affected-row count, or -1 when
  // unknown.  The statement's writer is set for every select and for the
  // changing statements only when a return mode is asked for.
  virtual Status SelectQuery(const Context& ctx, const Statement& st) = 0;
  virtual Result<int64_t> InsertQuery(const Context& ctx, const Statement& st) = 0;
  virtual Result<int64_t> UpdateQuery(const Context& ctx, const Statement& st) = 0;
  virtual Result<int64_t> DeleteQuery(const Context& ctx, const Statement& st) = 0;

  // What the API description of the datasource is built from.  The defaults
  // describe no tables and give every type the schema of any JSON value, so
  // an adapter without them still gets its routines described.  An adapter
  // implements:
  //  - GetTables: the tables and views its DML endpoint reaches, read from
  //    its own catalogue, with each column's type name, nullability and
  //    comment.  Called when the description is rebuilt (after each catalogue
  //    load), never per request; an error keeps the previous description.
  //  - JsonSchemaOf: the JSON Schema (a map) of a value of one of its type
  //    names (parameter, return and column types) as the gateway writes it in
  //    JSON: {"type":"integer","format":"int64"}, {"type":"string",
  //    "format":"byte"} for bytes, {} for any JSON.  Nullability is added by
  //    the caller.  Pure; safe from any thread.
  //  - ReturnsChangedRows: whether its changing DML statements take the
  //    "return=full" and "return=keys" modes.
  virtual Result<std::vector<TableInfo>> GetTables(const Context& ctx) {
    (void)ctx;
    return std::vector<TableInfo>{};
  }
  virtual Value JsonSchemaOf(const std::string& type) const {
    (void)type;
    return Value(Map{});
  }
  virtual bool ReturnsChangedRows() const { return false; }

  // The canonical name of the table that `name` (as written in
  // /dml/{table}) reaches, resolved as the database resolves names, or
  // nullopt when it reaches none; settings keyed by table are matched on
  // this, never on the spelling.  The default folds the name by the kind's
  // rules for unquoted names (db/table_names.h) without asking the database.
  virtual Result<std::optional<std::string>> ResolveTable(const Context& ctx, const std::string& name);

  // Operations hooks, for the admin port.  Every adapter should implement
  // the first two; the defaults only keep an adapter that does not yet
  // compiling.  They are called from the scrape and readiness threads while
  // requests run, so they must be cheap and must not wait on the database.
  //
  // The pool's current figures; nullopt when the adapter keeps none.
  virtual std::optional<PoolStats> GetPoolStats() const { return std::nullopt; }
  // Reloads of the routine catalogue (timer, endpoint, notification) and
  // their failures; zero for kinds without a catalogue.
  virtual CatalogueStats GetCatalogueStats() const { return {}; }
  // Proves the database answers: takes a pooled connection and runs a
  // trivial statement, giving up when `ctx` ends.  The default runs the
  // kind's "SELECT 1" (from DUAL on Oracle, from RDB$DATABASE on Firebird)
  // through SelectQuery; adapters with a cheaper way override it.
  virtual Status Ping(const Context& ctx);
};

using DBPtr = std::shared_ptr<DB>;

}  // namespace pelk::db
