// One SQLite database connection and its statements, seen through `Value`s.
//
// A connection is opened from the "file:<path>[?k=v&...]" connection string:
// every option becomes a PRAGMA run on each new connection, and the busy
// timeout of 5000 ms is always set so that concurrent writers wait for each
// other instead of failing at once with "database is locked".  A connection is
// used by one thread at a time (the pool lends it to one request); calls that
// take a context stop the running statement when the context ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/rows.h"
#include "json/value.h"
#include "misc/context.h"
#include "misc/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pelk::db {

inline constexpr int kSQLiteBusyTimeoutMs = 5000;

struct sqliteOptions {
  std::string path;
  // Complete, validated "PRAGMA name=value" statements, in connection-string order.
  std::vector<std::string> pragmas;
};

// Splits a connection string into the file path and the pragmas.  Option keys
// must be identifiers and values plain tokens (letters, digits, "_", ".", "+",
// "-"), so an option can never change what the statement does; "_pragma"
// options carry "name(value)" or "name=value".  Fails with "invalid sqlite
// connection option %q" naming the offending option.
Result<sqliteOptions> parseSQLiteConnString(std::string_view conn);

class sqliteRows;
class interruptGuard;

class sqliteConn {
 public:
  // Opens (creating when missing) the database file and applies the busy
  // timeout and the pragmas; fails with the engine's message.
  static Result<std::unique_ptr<sqliteConn>> Open(const sqliteOptions& opts);
  ~sqliteConn();
  sqliteConn(const sqliteConn&) = delete;
  sqliteConn& operator=(const sqliteConn&) = delete;

  // Runs one statement with `args` bound to its "?" placeholders, discarding
  // any rows, and returns the number of rows it changed.
  Result<int64_t> Execute(const Context& ctx, std::string_view sql, const std::vector<Value>& args = {});
  // Prepares one statement and returns its cursor.  The cursor must not
  // outlive the connection.
  Result<std::unique_ptr<sqliteRows>> Query(const Context& ctx, std::string_view sql, const std::vector<Value>& args);

  // Whether an explicit transaction is open.
  bool InTransaction() const;
  sqlite3* Handle() const { return db_; }

 private:
  explicit sqliteConn(sqlite3* db) : db_(db) {}
  friend class sqliteRows;
  Result<sqlite3_stmt*> Prepare(std::string_view sql, const std::vector<Value>& args);
  Error LastError(const Context& ctx, int rc) const;

  sqlite3* db_;
};

// A running statement.  Rows are read as the engine's own kinds: integer ->
// int, real -> double, text -> string, blob -> bytes, null -> null; column
// types are the declared types (empty for expressions).  Finalises the
// statement when destroyed.
class sqliteRows final : public RowSet {
 public:
  ~sqliteRows() override;
  const std::vector<std::string>& Columns() const override { return columns_; }
  const std::vector<std::string>& ColumnTypes() const override { return types_; }
  // Fails with ctx.Err() once the context has ended.
  Result<bool> Next() override;
  Value Column(size_t i) const override;
  // A text cell is copied into the buffer of the previous row's text.
  void ColumnInto(size_t i, Value& out) const override;

 private:
  friend class sqliteConn;
  sqliteRows(sqliteConn* conn, sqlite3_stmt* stmt, const Context& ctx);

  sqliteConn* conn_;
  sqlite3_stmt* stmt_;
  Context ctx_;
  std::unique_ptr<interruptGuard> interrupt_;  // while the statement runs
  std::vector<std::string> columns_;
  std::vector<std::string> types_;
  bool done_ = false;
};

}  // namespace pelk::db
