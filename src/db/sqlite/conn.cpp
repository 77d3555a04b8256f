#include "db/sqlite/conn.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <sqlite3.h>

#include "json/json.h"

namespace pelk::db {
namespace {

// Progress-handler callback: a non-zero return makes SQLite abort the running statement with
// SQLITE_INTERRUPT.
int interruptWhenDone(void* ctx) { return static_cast<const Context*>(ctx)->Done() ? 1 : 0; }

bool IsIdentifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Like IsIdentifier without the first-character rule, and also allowing '.', '+' and '-': "WAL",
// "-2000" and "1.5" pass, while quotes, blanks, semicolons and parentheses fail, as does empty.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '+' || c == '-')) return false;
  }
  return true;
}

// "name(value)" or "name=value" of a "_pragma" option.
std::optional<std::string> PragmaOption(std::string_view v) {
  size_t sep = v.find_first_of("(=");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view name = v.substr(0, sep);
  std::string_view value = v.substr(sep + 1);
  if (v[sep] == '(') {
    if (!value.ends_with(')')) return std::nullopt;
    value.remove_suffix(1);
  }
  if (!IsIdentifier(name) || !IsToken(value)) return std::nullopt;
  return fmt::format("PRAGMA {}={}", name, value);
}


// Exact decimals bind as integers or doubles when those hold them without
// loss (up to 15 significant digits), else as text, which the column's
// affinity may still convert.
int BindDecimal(sqlite3_stmt* stmt, int idx, const std::string& text) {
  // A plain integer that fits int64 and uses the whole text binds as an integer, so "007" binds 7.
  // "12.50" stops at the '.' and falls through.
  int64_t i = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && ptr == text.data() + text.size()) return sqlite3_bind_int64(stmt, idx, i);
  // Counts the mantissa's significant digits, skipping the sign, the point and leading zeros:
  // "0.00123" counts 3 and "12.50" counts 4.
  int digits = 0;
  bool leading = true;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (!std::isdigit(static_cast<unsigned char>(c))) continue;
    if (leading && c == '0') continue;
    leading = false;
    ++digits;
  }
  // The text must also parse whole and be finite. "1e400" has one digit but is infinite, and
  // "12345678901234567890" overflows int64 with 20 digits, so both bind as text.
  if (digits <= 15) {
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size() && std::isfinite(d)) return sqlite3_bind_double(stmt, idx, d);
  }
  return sqlite3_bind_text64(stmt, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int BindText(sqlite3_stmt* stmt, int idx, const std::string& text) {
  return sqlite3_bind_text64(stmt, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Binds to the 1-based placeholder `idx`, which every error names. A bool binds as 0 or 1, a time
// as formatted text, raw JSON as its text, and lists and maps as marshalled JSON.
Status Bind(sqlite3_stmt* stmt, int idx, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.kind()) {
    case Value::Kind::kNull: rc = sqlite3_bind_null(stmt, idx); break;
    case Value::Kind::kBool: rc = sqlite3_bind_int64(stmt, idx, v.AsBool() ? 1 : 0); break;
    case Value::Kind::kInt: rc = sqlite3_bind_int64(stmt, idx, v.AsInt()); break;
    case Value::Kind::kDouble: rc = sqlite3_bind_double(stmt, idx, v.AsDouble()); break;
    case Value::Kind::kDecimal: rc = BindDecimal(stmt, idx, v.AsDecimal().text); break;
    case Value::Kind::kString: rc = BindText(stmt, idx, v.AsString()); break;
    case Value::Kind::kBytes: {
      const std::string& b = v.AsBytes().data;
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Value may go away right after
      // binding.
      rc = sqlite3_bind_blob64(stmt, idx, b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
    case Value::Kind::kTime: rc = BindText(stmt, idx, json::FormatTime(v.AsTime())); break;
    case Value::Kind::kRawJson: rc = BindText(stmt, idx, v.AsRawJson().text); break;
    case Value::Kind::kList:
    case Value::Kind::kMap: {
      Result<std::string> text = json::Marshal(v);
      if (!text) return Fail(Error::Wrap(fmt::format("bind argument {}", idx), text.error()));
      rc = BindText(stmt, idx, *text);
      break;
    }
  }
  if (rc != SQLITE_OK) return Fail(fmt::format("bind argument {}: {}", idx, sqlite3_errstr(rc)));
  return Ok();
}

}  // namespace

// Stops the running statement once the context has ended: a cancel
// interrupts it at once (sqlite3_interrupt is safe from the cancelling
// thread), and a progress handler looks at the context every 1000 steps for
// a deadline.  Both go with the guard; the connection must outlive it.
class interruptGuard {
 public:
  // The progress handler keeps the raw context pointer, so the context must outlive the guard.
  interruptGuard(sqlite3* db, const Context* ctx) : db_(db), cancel_(*ctx, [db] { sqlite3_interrupt(db); }) {
    sqlite3_progress_handler(db_, 1000, &interruptWhenDone, const_cast<Context*>(ctx));
  }
  ~interruptGuard() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  interruptGuard(const interruptGuard&) = delete;
  interruptGuard& operator=(const interruptGuard&) = delete;

 private:
  sqlite3* db_;
  CancelGuard cancel_;
};

Result<sqliteOptions> parseSQLiteConnString(std::string_view conn) {
  sqliteOptions opts;
  if (conn.starts_with("file:")) conn.remove_prefix(5);
  size_t q = conn.find('?');
  opts.path = std::string(conn.substr(0, q));
  if (q == std::string_view::npos) return opts;
  std::string_view rest = conn.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view opt = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (opt.empty()) continue;
    size_t eq = opt.find('=');
    std::string_view key = opt.substr(0, eq);
    // Only the first '=' splits, so "_pragma=busy_timeout=100" keeps "busy_timeout=100" as its
    // value. A key without '=' gets an empty value and fails.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : opt.substr(eq + 1);
    std::optional<std::string> pragma;
    if (key == "_pragma") {
      pragma = PragmaOption(value);
    } else if (IsIdentifier(key) && IsToken(value)) {
      pragma = fmt::format("PRAGMA {}={}", key, value);
    }
    if (!pragma) return Fail(fmt::format("invalid sqlite connection option {}", json::Quote(opt)));
    opts.pragmas.push_back(std::move(*pragma));
  }
  return opts;
}

Result<std::unique_ptr<sqliteConn>> sqliteConn::Open(const sqliteOptions& opts) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(opts.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 may hand back a handle even on failure. Its message is read before
    // sqlite3_close_v2 releases it, and closing a null handle does nothing.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Fail(fmt::format("open sqlite database {}: {}", json::Quote(opts.path), msg));
  }
  std::unique_ptr<sqliteConn> conn(new sqliteConn(db));
  sqlite3_busy_timeout(db, kSQLiteBusyTimeoutMs);
  for (const std::string& pragma : opts.pragmas) {
    if (Result<int64_t> r = conn->Execute(Context::Background(), pragma); !r) {
      return Fail(Error::Wrap(pragma, r.error()));
    }
  }
  return conn;
}

sqliteConn::~sqliteConn() { sqlite3_close_v2(db_); }

bool sqliteConn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Error sqliteConn::LastError(const Context& ctx, int rc) const {
  // An interrupt from the guard is reported as the context's cancellation or deadline error rather
  // than the engine's own message.
  if (rc == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  return Error(sqlite3_errmsg(db_));
}

Result<sqlite3_stmt*> sqliteConn::Prepare(std::string_view sql, const std::vector<Value>& args) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(sqlite3_errmsg(db_));
  if (stmt == nullptr) return Fail("empty statement");
  // Only one statement is run; text after it other than blanks and comments
  // would otherwise be dropped without a word.
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  // "SELECT 1; -- done" compiles its rest to nothing and passes. "SELECT 1; SELECT 2" yields a
  // second statement, which is finalised at once, and the call fails.
  if (!rest.empty()) {
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK || next != nullptr) {
      sqlite3_finalize(stmt);
      return Fail("only one statement may be run at a time");
    }
  }
  // The count is the highest placeholder index, so "?1, ?3" needs three arguments.
  const int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(want) != args.size()) {
    sqlite3_finalize(stmt);
    return Fail(fmt::format("expected {} arguments, got {}", want, args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (Status st = Bind(stmt, static_cast<int>(i + 1), args[i]); !st) {
      sqlite3_finalize(stmt);
      return Fail(st.error());
    }
  }
  return stmt;
}

Result<int64_t> sqliteConn::Execute(const Context& ctx, std::string_view sql, const std::vector<Value>& args) {
  if (ctx.Done()) return Fail(ctx.Err());
  Result<sqlite3_stmt*> stmt = Prepare(sql, args);
  if (!stmt) return Fail(stmt.error());
  // The guard covers only the stepping; on return it is destroyed after the statement is
  // finalised.
  interruptGuard guard(db_, &ctx);
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error err = LastError(ctx, rc);
    sqlite3_finalize(*stmt);
    return Fail(err);
  }
  int64_t changes = sqlite3_changes64(db_);
  sqlite3_finalize(*stmt);
  return changes;
}

Result<std::unique_ptr<sqliteRows>> sqliteConn::Query(const Context& ctx, std::string_view sql,
                                                      const std::vector<Value>& args) {
  if (ctx.Done()) return Fail(ctx.Err());
  Result<sqlite3_stmt*> stmt = Prepare(sql, args);
  if (!stmt) return Fail(stmt.error());
  return std::unique_ptr<sqliteRows>(new sqliteRows(this, *stmt, ctx));
}

sqliteRows::sqliteRows(sqliteConn* conn, sqlite3_stmt* stmt, const Context& ctx)
    : conn_(conn), stmt_(stmt), ctx_(ctx) {
  const int n = sqlite3_column_count(stmt_);
  columns_.reserve(n);
  types_.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Names and declared types are copied because SQLite's pointers live only as long as the
    // statement. An expression has no declared type and is kept as "".
    const char* name = sqlite3_column_name(stmt_, i);
    const char* decl = sqlite3_column_decltype(stmt_, i);
    columns_.emplace_back(name != nullptr ? name : "");
    types_.emplace_back(decl != nullptr ? decl : "");
  }
  // Bound to the member copy ctx_, so the handler's pointer stays valid as long as the cursor; the
  // handler stays set on the connection until then.
  interrupt_ = std::make_unique<interruptGuard>(conn_->db_, &ctx_);
}

sqliteRows::~sqliteRows() {
  // The guard goes first, so the handler and the cancel hook are gone before the statement is
  // finalised.
  interrupt_.reset();
  sqlite3_finalize(stmt_);
}

Result<bool> sqliteRows::Next() {
  // After the end or an error, later calls return false without stepping again.
  if (done_) return false;
  // Checked before each step, so a context that ends between rows fails the next call.
  if (ctx_.Done()) return Fail(ctx_.Err());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  return Fail(conn_->LastError(ctx_, rc));
}

void sqliteRows::ColumnInto(size_t i, Value& out) const {
  const int idx = static_cast<int>(i);
  switch (sqlite3_column_type(stmt_, idx)) {
    case SQLITE_INTEGER: return out.SetInt(sqlite3_column_int64(stmt_, idx));
    case SQLITE_FLOAT: return out.SetDouble(sqlite3_column_double(stmt_, idx));
    case SQLITE_NULL: return out.SetNull();
    case SQLITE_TEXT: {
      // The text first: asking for the length before it may convert the cell.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, idx));
      return out.SetString(std::string_view(p != nullptr ? p : "", sqlite3_column_bytes(stmt_, idx)));
    }
    default: out = Column(i);
  }
}

Value sqliteRows::Column(size_t i) const {
  const int idx = static_cast<int>(i);
  switch (sqlite3_column_type(stmt_, idx)) {
    case SQLITE_INTEGER: return Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, idx)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt_, idx));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, idx));
      return Value(std::string(p != nullptr ? p : "", sqlite3_column_bytes(stmt_, idx)));
    }
    // A zero-length blob may come back as a null pointer, which is read as an empty string.
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, idx));
      return Value(Bytes{std::string(p != nullptr ? p : "", sqlite3_column_bytes(stmt_, idx))});
    }
    default: return Value();
  }
}

}  // namespace pelk::db
