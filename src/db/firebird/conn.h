// One Firebird attachment and its statements, on the client library's C API.
//
// A `Conn` is one attachment with at most one open transaction; the pool
// lends it to one request at a time, and it is used by that request's thread
// alone (only Cancel may come from another thread).  Statements are prepared
// on the attachment and, for the statements a connection runs again and
// again (session context, routine calls), kept prepared for its lifetime.
// Arguments are bound with their own types (see values.h) and rows are read
// into `Value`s.  Errors carry the server's message and SQLSTATE.
#pragma once

#include <ibase.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/firebird/values.h"
#include "db/rows.h"
#include "json/value.h"
#include "misc/context.h"
#include "misc/result.h"

namespace pelk::db::fb {

// Where and as whom to attach.
struct connParams {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string database;  // path or alias on the server
};

// Reads "firebird://user:password@host:port/database"; the user information is
// percent-decoded, so a password may hold any character.  Fails with "invalid
// firebird connection string: ..." naming what is missing.
Result<connParams> parseConnString(std::string_view url);

// An error reported by the client library or the server.
class fbError final : public ErrorNode {
 public:
  fbError(std::string message, std::string sqlstate, ISC_STATUS code)
      : message_(std::move(message)), sqlstate_(std::move(sqlstate)), code_(code) {}
  // "<message> (SQLSTATE <state>)".
  std::string Text() const override;
  const std::string& SQLState() const { return sqlstate_; }
  // The first error code of the status vector (isc_cancelled, ...).
  ISC_STATUS Code() const { return code_; }

 private:
  std::string message_;
  std::string sqlstate_;
  ISC_STATUS code_;
};

class Conn;

// A prepared statement.  Belongs to its connection and must not outlive it.
class Stmt {
 public:
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Column labels of the result (empty for a statement without one).
  const std::vector<std::string>& Columns() const { return columns_; }
  size_t InputCount() const { return in_types_.size(); }

  // Runs the statement in the connection's transaction with `args` bound to
  // its placeholders in order.  With `row`, the single row of a select (or
  // the outputs of EXECUTE PROCEDURE) is read into it; a select that finds
  // no row gives an empty row list.  Without `row`, the outputs are dropped.
  Status Execute(const Context& ctx, const std::vector<const Value*>& args, std::vector<Value>* row = nullptr);
  // Rows changed by the last execution (inserted + updated + deleted).
  Result<int64_t> Affected();

  // Opens a cursor on the select; Fetch then moves through its rows.
  Status Open(const Context& ctx, const std::vector<const Value*>& args);
  // True when a row was read into the current row, false at the end.
  Result<bool> Fetch(const Context& ctx);
  // Cell i of the current row (blobs are read whole).
  Result<Value> Cell(size_t i);
  // Closes an open cursor; the statement stays prepared.
  void CloseCursor();

 private:
  friend class Conn;
  explicit Stmt(Conn* conn) : conn_(conn) {}
  Status Describe();
  Status BindAll(const std::vector<const Value*>& args);
  Result<std::vector<Value>> ReadRow();

  Conn* conn_;
  isc_stmt_handle handle_ = 0;
  std::unique_ptr<char[]> in_mem_;
  std::unique_ptr<char[]> out_mem_;
  XSQLDA* in_ = nullptr;
  XSQLDA* out_ = nullptr;
  // The server's description of each placeholder; a bind may change the
  // type in `in_`, so every execution starts again from these.
  std::vector<paramType> in_types_;
  std::vector<std::string> in_store_;  // bytes of converted arguments, one per placeholder
  std::vector<ISC_SHORT> in_null_;
  std::vector<char> out_buf_;
  std::vector<ISC_SHORT> out_null_;
  std::vector<std::string> columns_;
  int kind_ = 0;  // isc_info_sql_stmt_*
  bool cursor_open_ = false;
};

class Conn {
 public:
  // Attaches with the UTF8 connection character set; a server that does not
  // answer within five seconds is an error.
  static Result<std::unique_ptr<Conn>> Attach(const connParams& params);
  // Rolls back an open transaction and detaches.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Starts a transaction with the server's default options (snapshot, wait).
  Status Begin();
  Status Commit();
  // Rolls back an open transaction; nothing to do without one.
  Status Rollback();
  bool InTransaction() const { return tr_ != 0; }
  // Transactions begun on this attachment so far.
  uint64_t Uses() const { return uses_; }

  // Prepares `sql`.  With `keep` the statement stays prepared on the
  // connection and the same text gets it back; otherwise it lives until the
  // next Prepare without `keep`.
  Result<Stmt*> Prepare(const Context& ctx, const std::string& sql, bool keep);
  // Drops the kept statements when the catalogue generation moved on: the
  // routines they call may have changed since they were prepared.
  void SyncGeneration(uint64_t generation);
  // Asks the server whether the attachment is alive.
  Status Ping();

  // Raises a cancel of whatever the attachment runs right now; safe from any
  // thread while the owner is inside a call.
  void Cancel();
  // Whether the connection may serve another request: its link was not lost,
  // no transaction is left open and no cancel may still be pending.
  bool Reusable() const { return !lost_ && !cancel_sent_.load() && tr_ == 0; }
  bool Lost() const { return lost_; }

  isc_db_handle* Handle() { return &db_; }
  isc_tr_handle* Transaction() { return &tr_; }
  // Turns a failed call's status vector into an error, noting a lost link.
  Error Failure(const ISC_STATUS* status);
  // As Failure, but a call that failed after `ctx` ended fails with ctx.Err().
  Error CallFailure(const Context& ctx, const ISC_STATUS* status);

 private:
  Conn() = default;
  friend class Stmt;

  isc_db_handle db_ = 0;
  isc_tr_handle tr_ = 0;
  uint64_t uses_ = 0;
  uint64_t generation_ = 0;
  bool lost_ = false;
  std::atomic<bool> cancel_sent_{false};
  std::map<std::string, std::unique_ptr<Stmt>, std::less<>> kept_;
  std::unique_ptr<Stmt> oneOff_;
};

// Whether the error says the connection to the server is gone.
bool isConnectionLost(const Error& e);

// Cursor of an opened select, seen as a row set; reads each cell as a Value.
class fbRows final : public RowSet {
 public:
  fbRows(Stmt& stmt, const Context& ctx, std::vector<std::string> types);
  const std::vector<std::string>& Columns() const override { return stmt_.Columns(); }
  const std::vector<std::string>& ColumnTypes() const override { return types_; }
  Result<bool> Next() override;
  Value Column(size_t i) const override { return row_[i]; }

 private:
  Stmt& stmt_;
  Context ctx_;
  std::vector<std::string> types_;
  std::vector<Value> row_;
};

}  // namespace pelk::db::fb
