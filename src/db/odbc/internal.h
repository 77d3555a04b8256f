// Pieces of the ODBC sessions shared by their source files: handles,
// diagnostics, text conversion, parameter buffers and column reading.
// Not for use outside src/db/odbc.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/odbc/conn.h"

namespace pelk::db::odbc {

// SQL Server's time and datetimeoffset types, as its drivers report them.
inline constexpr SQLSMALLINT kSqlSsTime2 = -154;

// One ODBC handle, freed when the owner goes.
class handle {
 public:
  handle() = default;
  handle(SQLSMALLINT type, SQLHANDLE h) : type_(type), h_(h) {}
  handle(handle&& o) noexcept : type_(o.type_), h_(std::exchange(o.h_, nullptr)) {}
  handle& operator=(handle&& o) noexcept {
    if (this != &o) {
      reset();
      type_ = o.type_;
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~handle() { reset(); }
  void reset() {
    if (h_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, std::exchange(h_, nullptr));
  }
  SQLHANDLE get() const { return h_; }
  SQLSMALLINT type() const { return type_; }

 private:
  SQLSMALLINT type_ = 0;
  SQLHANDLE h_ = SQL_NULL_HANDLE;
};

// The process's ODBC environment; every connection keeps it alive.
std::shared_ptr<handle> environment();

// The diagnostic records of a handle after a call returned `rc`.
struct diagnostics {
  std::string text;      // every record: "<message> (SQLSTATE s, native n)", joined by "; "
  std::string sqlstate;  // of the first record
  int64_t native = 0;
  std::string message;
  bool link_failed = false;  // a record of SQLSTATE class 08
};
diagnostics readDiagnostics(SQLSMALLINT type, SQLHANDLE h, SQLRETURN rc);
// The error of a failed call: "<what>: <records>", with the first record as
// a misc::DatabaseError cause.
Error diagError(std::string_view what, const diagnostics& d);

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

// Calls SQLCancel on a statement when the request's context is cancelled,
// for as long as the guard lives.  The driver then stops the statement where
// it runs (executing, fetching or reading a long value) and the call in
// progress fails; SQLCancel is the one ODBC call meant to come from another
// thread.  The guard must go before the statement handle is freed.
class cancelGuard {
 public:
  cancelGuard(const Context& ctx, SQLHSTMT stmt) : cb_(ctx.StopToken(), canceller{stmt}) {}

 private:
  struct canceller {
    SQLHSTMT stmt;
    void operator()() const { SQLCancel(stmt); }
  };
  std::stop_callback<canceller> cb_;
};

// The buffers of a statement's parameters; they must live until the
// statement has run (and its output values were read).
class paramSet {
 public:
  // Converts the binds in placeholder order (order[k] is the bind of
  // parameter k+1) and binds them to `stmt`.
  Status Attach(SQLHSTMT stmt, const std::vector<Bind>& binds, const std::vector<size_t>& order);
  // The output values, one per output bind, in bind order.
  Result<std::vector<Value>> Outputs() const;

 private:
  struct param {
    SQLSMALLINT c_type = SQL_C_CHAR;
    SQLSMALLINT sql_type = SQL_VARCHAR;
    SQLULEN column_size = 0;
    SQLSMALLINT digits = 0;
    SQLSMALLINT io = SQL_PARAM_INPUT;
    OutKind out = OutKind::kNone;
    size_t bind_index = 0;
    std::string data;  // the value in its C form (UTF-16 text, bytes, a struct)
    SQLLEN ind = 0;
  };
  static Status convert(param& p, const odbc::Bind& b);
  std::vector<param> params_;
};

// How a column is read with SQLGetData.
enum class readAs { kBool, kInt, kDouble, kDecimal, kDate, kTime, kTimestamp, kBytes, kText };
readAs readPlan(SQLSMALLINT sql_type);

// Reads column `col` of the current row, long values piece by piece through
// `scratch`.  SQL NULL gives a null value.
Result<Value> readColumn(SQLHSTMT stmt, SQLUSMALLINT col, readAs how, std::string& scratch, bool* link_failed);

}  // namespace pelk::db::odbc
