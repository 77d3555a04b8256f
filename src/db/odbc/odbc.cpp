// ODBC sessions: environment, connections, statements and row sets.

#include "db/odbc/odbc.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "db/odbc/internal.h"
#include "db/odbc/placeholders.h"
#include "misc/errors.h"

namespace pelk::db::odbc {
namespace {

// How long opening a session may take when the context allows longer.
constexpr std::chrono::seconds kLoginTimeout{5};

// The W calls take a non-const SQLWCHAR pointer, so the UTF-16 string is passed by reference; it
// must stay alive for the whole call that uses the pointer.
SQLWCHAR* wide(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// Whole seconds left before the context's deadline (at least 1), or 0 when
// it has none.
SQLULEN secondsLeft(const Context& ctx) {
  // A context without a deadline reports the largest time point; 0 then tells callers to set no
  // timeout at all.
  if (ctx.Deadline() == Context::Clock::time_point::max()) return 0;
  // Rounded up so the budget is never cut short: 1.2 s left gives 2. A deadline already past gives
  // 0 or less, raised to 1 below, because 0 would mean no limit to the driver.
  auto left = std::chrono::ceil<std::chrono::seconds>(ctx.Deadline() - Context::Clock::now()).count();
  return static_cast<SQLULEN>(std::max<int64_t>(left, 1));
}

// odbcRows is defined first and keeps a pointer to its connection; its methods that call the
// connection are defined after odbcConn.
class odbcConn;

// Reads past every row of every result of an executed statement, adding
// the row counts of the results without columns (the changing statements of
// a batch) to `affected`.  Some drivers run a query only as its rows are
// fetched, later statements of a batch report their errors only when their
// turn comes, and output values arrive after the last result.  `first` is
// what executing the statement returned: SQL_NO_DATA for a first change
// that touched no rows, whose later results may still hold some.
SQLRETURN drain(SQLHSTMT stmt, SQLRETURN first, int64_t& affected) {
  // A negative `affected` counts as 0 before adding, so the first known count replaces it:
  // starting at -1, counts 3 and 2 give 5. Counts the driver does not know (n < 0) leave it
  // unchanged.
  auto count = [&] {
    SQLLEN n = -1;
    if (SQL_SUCCEEDED(SQLRowCount(stmt, &n)) && n >= 0) affected = std::max<int64_t>(affected, 0) + n;
  };
  SQLRETURN rc = first;
  for (;;) {
    // SQL_NO_DATA here is a change that touched no rows; its count is still asked for, so the
    // total can become known as 0.
    if (rc == SQL_NO_DATA) {
      count();
    } else {
      SQLSMALLINT cols = 0;
      rc = SQLNumResultCols(stmt, &cols);
      if (!SQL_SUCCEEDED(rc)) return rc;
      if (cols == 0) count();
      // Rows of a result with columns are fetched and dropped only to reach the next result; a
      // fetch error ends the drain and is returned.
      while (cols > 0 && (rc = SQLFetch(stmt)) != SQL_NO_DATA) {
        if (!SQL_SUCCEEDED(rc)) return rc;
      }
    }
    rc = SQLMoreResults(stmt);
    // No result is left, so the whole batch ran: success is returned even though this call said
    // SQL_NO_DATA.
    if (rc == SQL_NO_DATA) return SQL_SUCCESS;
    if (!SQL_SUCCEEDED(rc)) return rc;
  }
}

// A running query.  Rows are fetched one at a time and their cells read at
// once, long values in pieces; the statement is freed with the row set.
class odbcRows final : public RowSet {
 public:
  // Members are built in declaration order, so cancel_ takes the handle after stmt_ has received
  // it and watches the statement this row set owns.
  odbcRows(odbcConn* conn, handle stmt, paramSet params, const Context& ctx)
      : conn_(conn), stmt_(std::move(stmt)), params_(std::move(params)), ctx_(ctx), cancel_(ctx, stmt_.get()) {}
  // The cursor is closed while cancel_ still exists; members then go in reverse order, so cancel_
  // is destroyed before stmt_ frees the handle.
  ~odbcRows() override {
    if (stmt_.get() != SQL_NULL_HANDLE) SQLFreeStmt(stmt_.get(), SQL_CLOSE);
  }

  // Reads the shape of the current result.
  Status Describe();
  const std::vector<std::string>& Columns() const override { return columns_; }
  const std::vector<std::string>& ColumnTypes() const override { return types_; }
  Result<bool> Next() override;
  // No bounds check: `i` must be below Columns().size(), and the value is that of the row the last
  // Next returned.
  Value Column(size_t i) const override { return row_[i]; }

 private:
  Error fail(std::string_view what, SQLRETURN rc);

  // Not owned: the connection must outlive the row set, which uses it for diagnostics and to mark
  // it broken.
  odbcConn* conn_;
  handle stmt_;
  paramSet params_;
  // Copied so that Next can still see cancellation and the deadline after Query has returned.
  Context ctx_;
  cancelGuard cancel_;  // declared after stmt_: goes first
  std::vector<std::string> columns_;
  std::vector<std::string> types_;
  std::vector<readAs> plans_;
  std::vector<Value> row_;
  std::string scratch_;
  // Set when the rows end, on any error, or when no result has columns; Next then returns false
  // without calling the driver.
  bool done_ = false;
};

class odbcConn final : public Conn {
 public:
  odbcConn(std::shared_ptr<handle> env, handle dbc, std::string ping)
      : env_(std::move(env)), dbc_(std::move(dbc)), ping_(std::move(ping)) {}
  // An open transaction is rolled back, its error dropped, before disconnecting; dbc_ frees the
  // handle afterwards.
  ~odbcConn() override {
    if (in_tx_) (void)Rollback();
    SQLDisconnect(dbc_.get());
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const std::vector<Bind>& binds) override;
  Result<std::unique_ptr<RowSet>> Query(const Context& ctx, std::string_view sql,
                                        const std::vector<Bind>& binds) override;
  Status Begin(const Context& ctx) override;
  Status Commit(const Context& ctx) override;
  Status Rollback() override;
  bool InTransaction() const override { return in_tx_; }
  bool Broken() const override { return broken_; }
  Status Ping(const Context& ctx) override {
    // Exec's error is returned as is; when it came from a lost link, fail has already marked the
    // connection broken.
    if (Result<ExecResult> r = Exec(ctx, ping_, {}); !r) return Fail(r.error());
    return Ok();
  }

  // The error of a failed call on `h`; a failed link marks the session broken.
  Error fail(std::string_view what, SQLSMALLINT type, SQLHANDLE h, SQLRETURN rc, const Context& ctx);
  // Lets a row set mark the connection when reading a column lost the link.
  void markBroken() { broken_ = true; }

 private:
  // A statement with its parameters bound, not yet run.
  struct prepared {
    handle stmt;
    paramSet params;
    std::u16string text;
  };
  Result<prepared> prepare(const Context& ctx, std::string_view sql, const std::vector<Bind>& binds);
  Status endTransaction(SQLSMALLINT completion);

  // Declared before dbc_, so it is released after it: the connection handle is freed while its
  // environment still exists.
  std::shared_ptr<handle> env_;
  handle dbc_;
  std::string ping_;
  // True from a successful Begin until the driver has ended the transaction; Rollback does nothing
  // while it is false.
  bool in_tx_ = false;
  bool broken_ = false;
};

// The connection is marked broken either from the records or from the driver's dead-connection
// attribute; if that attribute cannot be read, only the records decide.
Error odbcConn::fail(std::string_view what, SQLSMALLINT type, SQLHANDLE h, SQLRETURN rc, const Context& ctx) {
  diagnostics d = readDiagnostics(type, h, rc);
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (d.link_failed || (SQL_SUCCEEDED(SQLGetConnectAttr(dbc_.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
                        dead == SQL_CD_TRUE)) {
    broken_ = true;
  }
  // A statement stopped by SQLCancel fails with the reason of the stop.
  if (ctx.Cancelled()) return ctx.Err();
  return diagError(what, d);
}

Result<odbcConn::prepared> odbcConn::prepare(const Context& ctx, std::string_view sql, const std::vector<Bind>& binds) {
  // Nothing is allocated for a request that has already finished.
  if (ctx.Done()) return Fail(ctx.Err());
  // Named binds become '?' markers here, and `order` maps each marker, in turn, to its bind.
  Result<Positioned> positioned = Position(sql, binds);
  if (!positioned) return Fail(positioned.error());
  SQLHANDLE h = SQL_NULL_HANDLE;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, dbc_.get(), &h);
  if (!SQL_SUCCEEDED(rc)) return Fail(fail("allocate statement", SQL_HANDLE_DBC, dbc_.get(), rc, ctx));
  // From here p owns the statement handle, so every early return below frees it.
  prepared p{handle(SQL_HANDLE_STMT, h), paramSet(), toUtf16(positioned->sql)};
  // Query timeout in whole seconds left before the deadline; without a deadline the driver's
  // default stands.
  if (SQLULEN left = secondsLeft(ctx); left > 0) {
    SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(left), 0);
  }
  // Parameters must be bound before execution; their buffers live in p.params, which must outlive
  // the run.
  if (Status st = p.params.Attach(h, binds, positioned->order); !st) return Fail(st.error());
  return p;
}

Result<ExecResult> odbcConn::Exec(const Context& ctx, std::string_view sql, const std::vector<Bind>& binds) {
  Result<prepared> p = prepare(ctx, sql, binds);
  if (!p) return Fail(p.error());
  SQLHSTMT stmt = p->stmt.get();
  ExecResult out;
  {
    // The guard's scope ends before Outputs is read and before p frees the statement, since the
    // guard must go first.
    cancelGuard cancel(ctx, stmt);
    // Checked once the guard is in place, so a cancel arriving at any later point reaches
    // SQLCancel.
    if (ctx.Done()) return Fail(ctx.Err());
    SQLRETURN rc = SQLExecDirectW(stmt, wide(p->text), static_cast<SQLINTEGER>(p->text.size()));
    // SQL_NO_DATA is a change that touched no rows, not a failure; drain still reads its count and
    // any later results.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return Fail(fail("execute", SQL_HANDLE_STMT, stmt, rc, ctx));
    if (!SQL_SUCCEEDED(rc = drain(stmt, rc, out.affected))) return Fail(fail("execute", SQL_HANDLE_STMT, stmt, rc, ctx));
  }
  // A cancel that came too late to stop the statement still fails the call, so no output values
  // are returned for a cancelled request.
  if (ctx.Cancelled()) return Fail(ctx.Err());
  Result<std::vector<Value>> values = p->params.Outputs();
  if (!values) return Fail(values.error());
  out.out = std::move(*values);
  return out;
}

Result<std::unique_ptr<RowSet>> odbcConn::Query(const Context& ctx, std::string_view sql,
                                                const std::vector<Bind>& binds) {
  // Output values arrive only after the last result, which a row set may never reach, so output
  // binds are refused up front.
  for (const Bind& b : binds) {
    if (b.out != OutKind::kNone) return Fail("a query takes input binds only");
  }
  Result<prepared> p = prepare(ctx, sql, binds);
  if (!p) return Fail(p.error());
  SQLHSTMT stmt = p->stmt.get();
  // The row set is made before executing so that its cancel guard covers the execution; it now
  // owns the statement and the parameter buffers, and only p->text is still used.
  auto rows = std::make_unique<odbcRows>(this, std::move(p->stmt), std::move(p->params), ctx);
  if (ctx.Done()) return Fail(ctx.Err());
  SQLRETURN rc = SQLExecDirectW(stmt, wide(p->text), static_cast<SQLINTEGER>(p->text.size()));
  // On failure `rows` goes out of scope, which closes and frees the statement.
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return Fail(fail("execute", SQL_HANDLE_STMT, stmt, rc, ctx));
  if (Status st = rows->Describe(); !st) return Fail(st.error());
  return std::unique_ptr<RowSet>(std::move(rows));
}

// ODBC has no begin call: with autocommit off, the next statement opens a transaction.
Status odbcConn::Begin(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  SQLRETURN rc =
      SQLSetConnectAttr(dbc_.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  if (!SQL_SUCCEEDED(rc)) return Fail(fail("begin transaction", SQL_HANDLE_DBC, dbc_.get(), rc, ctx));
  in_tx_ = true;
  return Ok();
}

Status odbcConn::endTransaction(SQLSMALLINT completion) {
  const char* what = completion == SQL_COMMIT ? "commit" : "rollback";
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_.get(), completion);
  // Background context: fail then reports the driver's error and not the request's cancellation,
  // and ending a transaction is never skipped for a cancelled request.
  if (!SQL_SUCCEEDED(rc)) return Fail(fail(what, SQL_HANDLE_DBC, dbc_.get(), rc, Context::Background()));
  // Cleared as soon as the driver has ended the transaction, even when restoring autocommit fails
  // below.
  in_tx_ = false;
  rc = SQLSetConnectAttr(dbc_.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  if (!SQL_SUCCEEDED(rc)) {
    // Left in manual-commit mode, the session would hold the next request's
    // statements in a transaction nobody ends.
    broken_ = true;
    return Fail(fail(what, SQL_HANDLE_DBC, dbc_.get(), rc, Context::Background()));
  }
  return Ok();
}

Status odbcConn::Commit(const Context& ctx) {
  // A finished request commits nothing; the transaction stays open for the caller's rollback.
  if (ctx.Done()) return Fail(ctx.Err());
  return endTransaction(SQL_COMMIT);
}

Status odbcConn::Rollback() {
  // Without a transaction this does nothing, so the destructor and error paths may always call it.
  if (!in_tx_) return Ok();
  Status st = endTransaction(SQL_ROLLBACK);
  // A connection whose rollback failed may still hold the transaction, so it is not lent out
  // again.
  if (!st) broken_ = true;
  return st;
}

Error odbcRows::fail(std::string_view what, SQLRETURN rc) {
  return conn_->fail(what, SQL_HANDLE_STMT, stmt_.get(), rc, ctx_);
}

Status odbcRows::Describe() {
  SQLHSTMT stmt = stmt_.get();
  SQLSMALLINT n = 0;
  for (;;) {
    SQLRETURN rc = SQLNumResultCols(stmt, &n);
    if (!SQL_SUCCEEDED(rc)) return Fail(fail("describe result", rc));
    if (n > 0) break;
    // A statement before the query (SET NOCOUNT ON and the like) gives a
    // result without columns: the rows are in a later one, if any.
    rc = SQLMoreResults(stmt);
    if (rc == SQL_NO_DATA) {
      done_ = true;
      return Ok();
    }
    if (!SQL_SUCCEEDED(rc)) return Fail(fail("execute", rc));
  }
  columns_.reserve(n);
  types_.reserve(n);
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(n); ++c) {
    // A name longer than the buffer is cut: name_len reports the full length, so it is clamped
    // below.
    SQLWCHAR name[256];
    SQLSMALLINT name_len = 0, sql_type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLRETURN rc = SQLDescribeColW(stmt, c, name, 256, &name_len, &sql_type, &size, &digits, &nullable);
    if (!SQL_SUCCEEDED(rc)) return Fail(fail("describe column", rc));
    SQLWCHAR type_name[256];
    SQLSMALLINT type_len = 0;
    // SQLColAttributeW takes and reports lengths in bytes, hence sizeof here and the division
    // below; SQLDescribeColW counts characters.
    rc = SQLColAttributeW(stmt, c, SQL_DESC_TYPE_NAME, type_name, sizeof(type_name), &type_len, nullptr);
    if (!SQL_SUCCEEDED(rc)) return Fail(fail("describe column", rc));
    // A 300-character name gives name_len 300, but only the 255 units the buffer holds before its
    // terminator are used.
    const size_t name_units = std::min<size_t>(std::max<SQLSMALLINT>(name_len, 0), 255);
    const size_t type_units = std::min<size_t>(std::max<SQLSMALLINT>(type_len, 0) / sizeof(SQLWCHAR), 255);
    columns_.push_back(toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(name), name_units)));
    types_.push_back(toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(type_name), type_units)));
    // The reading plan follows the SQL type code, while types_ keeps the driver's type name for
    // callers.
    plans_.push_back(readPlan(sql_type));
  }
  // Sized once; each successful Next overwrites every cell.
  row_.resize(n);
  return Ok();
}

Result<bool> odbcRows::Next() {
  if (done_) return false;
  if (ctx_.Done()) return Fail(ctx_.Err());
  SQLHSTMT stmt = stmt_.get();
  SQLRETURN rc = SQLFetch(stmt);
  if (rc == SQL_NO_DATA) {
    done_ = true;
    // An error raised after the rows (a later statement of a batch) shows
    // only when the next result is asked for.
    while ((rc = SQLMoreResults(stmt)) != SQL_NO_DATA) {
      if (!SQL_SUCCEEDED(rc)) return Fail(fail("execute", rc));
    }
    return false;
  }
  if (!SQL_SUCCEEDED(rc)) {
    done_ = true;
    return Fail(fail("fetch", rc));
  }
  bool link_failed = false;
  // Cells are read in ascending column order, the order in which SQLGetData can always read
  // unbound columns.
  for (size_t i = 0; i < plans_.size(); ++i) {
    Result<Value> v = readColumn(stmt, static_cast<SQLUSMALLINT>(i + 1), plans_[i], scratch_, &link_failed);
    if (!v) {
      done_ = true;
      if (link_failed) conn_->markBroken();
      // A statement stopped by SQLCancel reports the context's reason instead of the driver's
      // error.
      if (ctx_.Cancelled()) return Fail(ctx_.Err());
      return Fail(Error::Wrap(fmt::format("column {}", columns_[i]), v.error()));
    }
    row_[i] = std::move(*v);
  }
  return true;
}

// The value is always braced; with kDoubled each '}' is doubled, so a}b gives {a}}b}, while
// kFreeTDS gives {a}b}.
std::string inBraces(std::string_view v, Braces braces) {
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}' && braces == Braces::kDoubled) out += '}';
  }
  out += '}';
  return out;
}

// A value as it is when it cannot be misread, else in braces.
std::string braced(std::string_view v, Braces braces) {
  // A value with ';', a brace, or a blank at either end is braced: "pa;ss" gives {pa;ss}, " x"
  // gives { x}; an empty value stays empty.
  bool plain = v.find_first_of(";{}") == std::string_view::npos && (v.empty() || (v.front() != ' ' && v.back() != ' '));
  return plain ? std::string(v) : inBraces(v, braces);
}

}  // namespace

// Shared while any connection holds it; once the last one goes, the next call allocates a new
// environment. The mutex makes concurrent calls share one.
std::shared_ptr<handle> environment() {
  static std::mutex mu;
  static std::weak_ptr<handle> current;
  std::lock_guard lock(mu);
  if (auto env = current.lock()) return env;
  SQLHANDLE h = SQL_NULL_HANDLE;
  // nullptr on failure; Open reports it.
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) return nullptr;
  auto env = std::make_shared<handle>(SQL_HANDLE_ENV, h);
  // The ODBC version must be set before a connection is allocated from this environment; the
  // call's result is not checked.
  SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  current = env;
  return env;
}

diagnostics readDiagnostics(SQLSMALLINT type, SQLHANDLE h, SQLRETURN rc) {
  diagnostics d;
  // An invalid handle has no diagnostic records to read.
  if (rc == SQL_INVALID_HANDLE) {
    d.text = "invalid handle";
    return d;
  }
  for (SQLSMALLINT i = 1;; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR msg[1024];
    SQLSMALLINT len = 0;
    // Records are numbered from 1; the loop stops at the first one the driver does not return.
    if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, h, i, state, &native, msg, 1024, &len))) break;
    // A SQLSTATE has exactly five characters; the sixth element of the buffer is its terminator.
    std::string st = toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(state), 5));
    std::string text = toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(msg),
                                                  std::min<size_t>(std::max<SQLSMALLINT>(len, 0), 1023)));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (i == 1) {
      d.sqlstate = st;
      d.native = native;
      d.message = text;
    }
    // A class 08 SQLSTATE in any record, not only the first, marks the link as failed.
    if (st.starts_with("08")) d.link_failed = true;
    if (!d.text.empty()) d.text += "; ";
    d.text += fmt::format("{} (SQLSTATE {}, native {})", text, st, native);
  }
  if (d.text.empty()) d.text = fmt::format("ODBC call failed with code {} and no diagnostics", rc);
  return d;
}

Error diagError(std::string_view what, const diagnostics& d) {
  // The cause carries the first record's message; when that is empty, the whole text is used
  // instead.
  Error cause = misc::NewDatabaseError(d.sqlstate, d.message.empty() ? d.text : d.message, "", "", d.native);
  return Error::WithCause(fmt::format("{}: {}", what, d.text), cause);
}

Error DriverError(std::string_view what, const std::string& sqlstate, int64_t native, const std::string& message) {
  diagnostics d;
  d.sqlstate = sqlstate;
  d.native = native;
  d.message = message;
  d.text = fmt::format("{} (SQLSTATE {}, native {})", message, sqlstate, native);
  return diagError(what, d);
}

Result<std::string> ConnectionString(std::string_view driver,
                                     const std::vector<std::pair<std::string, std::string>>& keywords, Braces braces) {
  // Only kFreeTDS refuses a value: there "};" would end the braced value early, while kDoubled can
  // write any value.
  auto unwritable = [&](std::string_view key, std::string_view v) -> std::optional<Error> {
    if (braces != Braces::kFreeTDS || v.find("};") == std::string_view::npos) return std::nullopt;
    return Error(fmt::format("the value of {} cannot be passed to this driver: it holds \"}};\"", key));
  };
  if (auto e = unwritable("DRIVER", driver)) return Fail(*e);
  // The driver name is always braced, even when it needs no braces.
  std::string out = "DRIVER=" + inBraces(driver, braces);
  for (const auto& [k, v] : keywords) {
    if (auto e = unwritable(k, v)) return Fail(*e);
    // Keys are written as given; only values are braced.
    out += fmt::format(";{}={}", k, braced(v, braces));
  }
  return out;
}

Result<std::unique_ptr<Conn>> Open(const Context& ctx, const Options& options) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::shared_ptr<handle> env = environment();
  if (!env) return Fail("allocate ODBC environment");
  SQLHANDLE h = SQL_NULL_HANDLE;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env->get(), &h);
  if (!SQL_SUCCEEDED(rc))
    return Fail(diagError("allocate connection", readDiagnostics(SQL_HANDLE_ENV, env->get(), rc)));
  handle dbc(SQL_HANDLE_DBC, h);
  // Five seconds, or the seconds left before the deadline when fewer: with 2.3 s left, secondsLeft
  // gives 3 and the timeout is 3.
  SQLULEN timeout = static_cast<SQLULEN>(kLoginTimeout.count());
  if (SQLULEN left = secondsLeft(ctx); left > 0) timeout = std::min(timeout, left);
  SQLSetConnectAttr(h, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout), 0);
  std::u16string conn = toUtf16(options.connection_string);
  // With no window and SQL_DRIVER_NOPROMPT, a connection string that lacks what the driver needs
  // fails instead of prompting.
  rc = SQLDriverConnectW(h, nullptr, wide(conn), static_cast<SQLSMALLINT>(conn.size()), nullptr, 0, nullptr,
                         SQL_DRIVER_NOPROMPT);
  // On failure, dbc frees the connection handle; no disconnect is needed because no connection was
  // made.
  if (!SQL_SUCCEEDED(rc)) return Fail(diagError("connect", readDiagnostics(SQL_HANDLE_DBC, h, rc)));
  // The connection keeps `env`, so the environment outlives it.
  return std::unique_ptr<Conn>(new odbcConn(std::move(env), std::move(dbc), options.ping));
}

ConnPool::Opener Opener(Options options) {
  // The options are moved into the opener, which stays usable after the caller's copy is gone.
  return [options = std::move(options)](const Context& ctx) { return Open(ctx, options); };
}

// Each value becomes an unnamed input bind, so Position keeps the binds in the order of the '?'
// markers.
std::vector<Bind> Positional(const std::vector<Value>& values) {
  std::vector<Bind> binds;
  binds.reserve(values.size());
  for (const Value& v : values) binds.push_back(Bind::In(v));
  return binds;
}

}  // namespace pelk::db::odbc
