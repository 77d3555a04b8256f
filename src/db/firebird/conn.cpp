#include "db/firebird/conn.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stop_token>

#include <fmt/format.h>

#include "db/firebird/values.h"
#include "misc/ascii.h"

namespace pelk::db::fb {
namespace {

// Used for every prepare, describe, execute and fetch, so all of them read types the same way.
constexpr unsigned short kDialect = SQL_DIALECT_V6;
// Attach writes this into the parameter buffer as four little-endian bytes.
constexpr int kConnectTimeoutSeconds = 5;
// Kept statements per connection; past this all are dropped and prepared
// again as they are needed.
constexpr size_t kMaxKept = 256;
// Output buffers are aligned for the widest value (ISC_INT64, double, ISC_QUAD).
constexpr size_t kAlign = 8;

// Each '%' needs two hex digits after it: "p%40ss" gives "p@ss", while "a%4" fails because the
// second digit is missing.
Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 2 < s.size() ? misc::HexDigit(s[i + 1]) : -1;
    int lo = hi >= 0 ? misc::HexDigit(s[i + 2]) : -1;
    // This one test also covers a bad first digit, since lo stays -1 whenever hi is -1.
    if (lo < 0) return Fail("invalid firebird connection string: bad percent escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Each item is a tag byte, a one-byte length and the value, so no value can be longer than 255
// bytes.
void appendDpb(std::string& dpb, char item, std::string_view value) {
  dpb += item;
  dpb += static_cast<char>(value.size());
  dpb += value;
}

// The block is zeroed so unused sqldata and sqlind start null. sqln is the capacity, at least one
// slot, and describe reports the real count in sqld.
XSQLDA* allocSqlda(std::unique_ptr<char[]>& mem, int n) {
  n = std::max(n, 1);
  mem = std::make_unique<char[]>(XSQLDA_LENGTH(n));
  std::memset(mem.get(), 0, XSQLDA_LENGTH(n));
  auto* da = reinterpret_cast<XSQLDA*>(mem.get());
  da->version = SQLDA_VERSION1;
  da->sqln = static_cast<ISC_SHORT>(n);
  return da;
}

// Bytes an output variable of this type needs.
size_t outputSize(const XSQLVAR& v) {
  // Clearing the low bit drops the nullable flag from the type. VARYING needs a two-byte length
  // prefix, so sqllen 40 needs 42 bytes.
  switch (v.sqltype & ~1) {
    case SQL_VARYING: return static_cast<size_t>(v.sqllen) + 2;
    case SQL_TEXT: return static_cast<size_t>(v.sqllen);
    // Every other type is given at least one byte.
    default: return std::max<size_t>(static_cast<size_t>(v.sqllen), 1);
  }
}

// Codes that mean the link itself is gone. Failure sets lost_ on them, and isConnectionLost tests
// errors against them.
bool lostCode(ISC_STATUS code) {
  switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_net_connect_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_shutdown:
    case isc_att_shutdown:
    case isc_bad_db_handle: return true;
    default: return false;
  }
}

// While a client call runs for a request, a cancelled request Context calls
// fb_cancel_operation on the statement's connection (through Conn::Cancel),
// so the server stops the statement at once instead of running it to its end.
class cancelGuard {
 public:
  // The callback is registered here and removed by the destructor. If the token has already
  // stopped, Cancel runs at once inside this constructor.
  cancelGuard(Conn& conn, const Context& ctx) : cb_(ctx.StopToken(), Canceller{&conn}) {}

 private:
  struct Canceller {
    Conn* conn;
    void operator()() const { conn->Cancel(); }
  };
  std::stop_callback<Canceller> cb_;
};

}  // namespace

std::string fbError::Text() const { return fmt::format("{} (SQLSTATE {})", message_, sqlstate_); }

bool isConnectionLost(const Error& e) {
  const fbError* f = e.Find<fbError>();
  return f != nullptr && lostCode(f->Code());
}

Result<connParams> parseConnString(std::string_view url) {
  constexpr std::string_view kScheme = "firebird://";
  if (url.substr(0, kScheme.size()) != kScheme)
    return Fail("invalid firebird connection string: no firebird:// scheme");
  url.remove_prefix(kScheme.size());
  // The search for '@' runs back from the first '/', so an '@' in the database path is never taken
  // as the end of the user information.
  size_t at = url.rfind('@', url.find('/'));
  if (at == std::string_view::npos) return Fail("invalid firebird connection string: no user information");
  std::string_view user_info = url.substr(0, at);
  std::string_view rest = url.substr(at + 1);
  connParams p;
  size_t colon = user_info.find(':');
  auto user = percentDecode(user_info.substr(0, colon));
  if (!user) return Fail(user.error());
  p.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = percentDecode(user_info.substr(colon + 1));
    if (!password) return Fail(password.error());
    p.password = std::move(*password);
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Fail("invalid firebird connection string: no database");
  std::string_view host_port = rest.substr(0, slash);
  p.database = std::string(rest.substr(slash + 1));
  size_t port_at = host_port.rfind(':');
  // A ']' after the last ':' means that colon lies inside an IPv6 literal. So "[::1]" keeps its
  // whole text as the host, while "[::1]:3050" splits off the port.
  if (port_at == std::string_view::npos || host_port.find(']', port_at) != std::string_view::npos) {
    p.host = std::string(host_port);
  } else {
    p.host = std::string(host_port.substr(0, port_at));
    // Text that is not a number gives port 0, and Attach then leaves the port out of the target.
    p.port = std::strtoll(std::string(host_port.substr(port_at + 1)).c_str(), nullptr, 10);
  }
  if (p.host.size() > 1 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  if (p.host.empty()) return Fail("invalid firebird connection string: no host");
  if (p.database.empty()) return Fail("invalid firebird connection string: no database");
  return p;
}

// Joins the client's message lines with "; ", dropping their leading '-'. It also reads the
// five-character SQLSTATE and takes the code from a leading gds entry.
Error Conn::Failure(const ISC_STATUS* status) {
  std::string message;
  const ISC_STATUS* vec = status;
  char line[1024];
  while (fb_interpret(line, sizeof line, &vec) > 0) {
    std::string_view l(line);
    if (!l.empty() && l.front() == '-') l.remove_prefix(1);
    if (!message.empty()) message += "; ";
    message += l;
  }
  char state[6] = {};
  fb_sqlstate(state, status);
  ISC_STATUS code = status[0] == isc_arg_gds ? status[1] : 0;
  // Walks the whole status vector. A cstring argument takes two slots after its kind and every
  // other kind takes one, and any lost-link code anywhere sets lost_.
  for (const ISC_STATUS* s = status; *s != isc_arg_end;) {
    ISC_STATUS kind = *s++;
    if (kind == isc_arg_gds && lostCode(*s)) lost_ = true;
    s += kind == isc_arg_cstring ? 2 : 1;
  }
  return Error(std::make_shared<fbError>(message.empty() ? "unknown error" : message, state, code));
}

// Failure runs first so lost_ is still updated. Only then does the request's own error replace the
// server's, once the context is done.
Error Conn::CallFailure(const Context& ctx, const ISC_STATUS* status) {
  Error err = Failure(status);
  // A statement stopped for a request that ended fails for that reason.
  if (ctx.Done()) return ctx.Err();
  return err;
}

Result<std::unique_ptr<Conn>> Conn::Attach(const connParams& params) {
  // Each setting travels with a one-byte length.
  if (params.user.size() > 255 || params.password.size() > 255) {
    return Fail("firebird connection: login or password longer than 255 bytes");
  }
  // Host "db", port 3050 and database "/data/app.fdb" make "db/3050:/data/app.fdb". A host
  // containing ':' is put in brackets.
  std::string target = params.host.find(':') != std::string::npos ? "[" + params.host + "]" : params.host;
  if (params.port > 0) target += fmt::format("/{}", params.port);
  target += ':' + params.database;
  std::string dpb(1, isc_dpb_version1);
  appendDpb(dpb, isc_dpb_user_name, params.user);
  appendDpb(dpb, isc_dpb_password, params.password);
  appendDpb(dpb, isc_dpb_lc_ctype, "UTF8");
  dpb += static_cast<char>(isc_dpb_connect_timeout);
  dpb += static_cast<char>(4);
  for (int i = 0; i < 4; ++i) dpb += static_cast<char>((kConnectTimeoutSeconds >> (8 * i)) & 0xFF);

  std::unique_ptr<Conn> conn(new Conn());
  ISC_STATUS_ARRAY st;
  // db_ is reset on failure so the destructor does not detach a handle that never attached.
  if (isc_attach_database(st, 0, target.c_str(), &conn->db_, static_cast<short>(dpb.size()), dpb.data()) != 0) {
    Error err = conn->Failure(st);
    conn->db_ = 0;
    return Fail(err);
  }
  return conn;
}

// Statements are freed first, while db_ is still set, because ~Stmt frees its handle only on an
// attached connection. An open transaction is rolled back before detaching.
Conn::~Conn() {
  kept_.clear();
  oneOff_.reset();
  if (db_ == 0) return;
  ISC_STATUS_ARRAY st;
  if (tr_ != 0) isc_rollback_transaction(st, &tr_);
  isc_detach_database(st, &db_);
}

Status Conn::Begin() {
  ISC_STATUS_ARRAY st;
  // Starts a transaction on this one database with the default parameter block. Each successful
  // start counts one use.
  if (isc_start_transaction(st, &tr_, 1, &db_, 0, nullptr) != 0) {
    tr_ = 0;
    return Fail(Failure(st));
  }
  ++uses_;
  return Ok();
}

Status Conn::Commit() {
  ISC_STATUS_ARRAY st;
  // On failure tr_ keeps its handle, so a later Rollback can still end the transaction.
  if (isc_commit_transaction(st, &tr_) != 0) return Fail(Failure(st));
  tr_ = 0;
  return Ok();
}

Status Conn::Rollback() {
  if (tr_ == 0) return Ok();
  ISC_STATUS_ARRAY st;
  if (isc_rollback_transaction(st, &tr_) != 0) {
    Error err = Failure(st);
    // A transaction of a lost link is gone with it; the handle cannot be reused.
    if (lost_) tr_ = 0;
    return Fail(err);
  }
  tr_ = 0;
  return Ok();
}

// Runs on whatever thread stops the request's token, while the owning thread is blocked in a
// client call.
void Conn::Cancel() {
  cancel_sent_ = true;
  ISC_STATUS_ARRAY st;
  fb_cancel_operation(st, &db_, fb_cancel_raise);
}

void Conn::SyncGeneration(uint64_t generation) {
  if (generation == generation_) return;
  kept_.clear();
  generation_ = generation;
}

Status Conn::Ping() {
  ++uses_;
  ISC_STATUS_ARRAY st;
  if (fb_ping(st, &db_) != 0) return Fail(Failure(st));
  return Ok();
}

// A kept statement comes back from the map keyed by its exact SQL text. Clearing the full map
// frees every kept Stmt, and a one-off statement replaces the previous one, so a returned pointer
// is valid only until one of those happens.
Result<Stmt*> Conn::Prepare(const Context& ctx, const std::string& sql, bool keep) {
  if (keep) {
    if (auto it = kept_.find(sql); it != kept_.end()) return it->second.get();
    if (kept_.size() >= kMaxKept) kept_.clear();
  }
  std::unique_ptr<Stmt> stmt(new Stmt(this));
  ISC_STATUS_ARRAY st;
  if (isc_dsql_allocate_statement(st, &db_, &stmt->handle_) != 0) return Fail(Failure(st));
  // Starts with eight output slots; Describe grows the descriptor when the statement has more
  // columns.
  stmt->out_ = allocSqlda(stmt->out_mem_, 8);
  {
    cancelGuard guard(*this, ctx);
    // A length of 0 passes the text by its terminating zero, so statements
    // longer than 64 KiB are not cut.
    if (isc_dsql_prepare(st, &tr_, &stmt->handle_, 0, sql.c_str(), kDialect, stmt->out_) != 0) {
      return Fail(CallFailure(ctx, st));
    }
  }
  if (Status s = stmt->Describe(); !s) return Fail(s.error());
  Stmt* raw = stmt.get();
  if (keep) {
    kept_.emplace(sql, std::move(stmt));
  } else {
    oneOff_ = std::move(stmt);
  }
  return raw;
}

Stmt::~Stmt() {
  if (handle_ == 0 || conn_->db_ == 0) return;
  ISC_STATUS_ARRAY st;
  isc_dsql_free_statement(st, &handle_, DSQL_drop);
}

// The output descriptor already holds the counts from prepare. Both descriptors are described
// again at full size only when eight slots were too few.
Status Stmt::Describe() {
  ISC_STATUS_ARRAY st;
  if (out_->sqld > out_->sqln) {
    out_ = allocSqlda(out_mem_, out_->sqld);
    if (isc_dsql_describe(st, &handle_, kDialect, out_) != 0) return Fail(conn_->Failure(st));
  }
  in_ = allocSqlda(in_mem_, 8);
  if (isc_dsql_describe_bind(st, &handle_, kDialect, in_) != 0) return Fail(conn_->Failure(st));
  if (in_->sqld > in_->sqln) {
    in_ = allocSqlda(in_mem_, in_->sqld);
    if (isc_dsql_describe_bind(st, &handle_, kDialect, in_) != 0) return Fail(conn_->Failure(st));
  }
  in_types_.clear();
  for (int i = 0; i < in_->sqld; ++i) {
    const XSQLVAR& v = in_->sqlvar[i];
    in_types_.push_back({static_cast<ISC_SHORT>(v.sqltype & ~1), v.sqlscale, v.sqlsubtype, v.sqllen});
  }
  in_store_.assign(in_types_.size(), std::string());
  in_null_.assign(in_types_.size(), 0);

  size_t total = 0;
  // Each column is rounded up to eight bytes: a VARCHAR with sqllen 10 needs 12 bytes and takes
  // 16, an INTEGER takes 8, and together they make 24.
  for (int i = 0; i < out_->sqld; ++i) total += (outputSize(out_->sqlvar[i]) + kAlign - 1) / kAlign * kAlign;
  out_buf_.assign(total, 0);
  out_null_.assign(static_cast<size_t>(out_->sqld), 0);
  columns_.clear();
  size_t at = 0;
  for (int i = 0; i < out_->sqld; ++i) {
    XSQLVAR& v = out_->sqlvar[i];
    // These pointers point into out_buf_ and out_null_, so neither may be resized until Describe
    // lays them out again.
    v.sqldata = out_buf_.data() + at;
    v.sqlind = &out_null_[static_cast<size_t>(i)];
    at += (outputSize(v) + kAlign - 1) / kAlign * kAlign;
    columns_.emplace_back(v.aliasname, static_cast<size_t>(v.aliasname_length));
  }
  return Ok();
}

// The number of arguments must equal the statement's parameter count; values are bound in
// placeholder order.
Status Stmt::BindAll(const std::vector<const Value*>& args) {
  if (args.size() != in_types_.size()) {
    return Fail(fmt::format("statement takes {} arguments, {} given", in_types_.size(), args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (Status s = bindValue(*conn_, i, in_->sqlvar[i], in_types_[i], *args[i], in_store_[i], in_null_[i]); !s) {
      return s;
    }
  }
  return Ok();
}

Result<std::vector<Value>> Stmt::ReadRow() {
  std::vector<Value> row;
  row.reserve(static_cast<size_t>(out_->sqld));
  for (int i = 0; i < out_->sqld; ++i) {
    Result<Value> v = decodeValue(*conn_, out_->sqlvar[i]);
    if (!v) return Fail(Error::Wrap(fmt::format("column {}", columns_[static_cast<size_t>(i)]), v.error()));
    row.push_back(std::move(*v));
  }
  return row;
}

Status Stmt::Execute(const Context& ctx, const std::vector<const Value*>& args, std::vector<Value>* row) {
  if (Status s = BindAll(args); !s) return s;
  ISC_STATUS_ARRAY st;
  // A statement without columns gets no output descriptor, and a statement without parameters gets
  // no input descriptor.
  XSQLDA* out = out_->sqld > 0 ? out_ : nullptr;
  // A select run this way is a singleton select: its one row lands in the
  // output buffers without a cursor, in one exchange with the server.
  ISC_STATUS rc;
  {
    cancelGuard guard(*conn_, ctx);
    rc = isc_dsql_execute2(st, conn_->Transaction(), &handle_, kDialect, in_types_.empty() ? nullptr : in_, out);
  }
  // A singleton select that finds no row ends the stream at once.
  if (rc == isc_stream_eof) {
    if (row != nullptr) row->clear();
    return Ok();
  }
  if (rc != 0) return Fail(conn_->CallFailure(ctx, st));
  if (row == nullptr || out == nullptr) return Ok();
  Result<std::vector<Value>> values = ReadRow();
  if (!values) return Fail(values.error());
  *row = std::move(*values);
  return Ok();
}

// The reply holds a records item, a two-byte length, and then sub-items that each have a tag, a
// two-byte length and a value. Only the insert, update and delete counts are summed, and any other
// counts are skipped.
Result<int64_t> Stmt::Affected() {
  const char items[] = {isc_info_sql_records};
  char buf[64];
  ISC_STATUS_ARRAY st;
  if (isc_dsql_sql_info(st, &handle_, sizeof items, items, sizeof buf, buf) != 0) return Fail(conn_->Failure(st));
  if (buf[0] != isc_info_sql_records) return Fail("statement information has no record counts");
  int64_t total = 0;
  // The first three bytes are the records tag and its length.
  for (const char* p = buf + 3; p < buf + sizeof buf && *p != isc_info_end;) {
    char item = *p++;
    auto len = static_cast<short>(isc_vax_integer(p, 2));
    p += 2;
    int64_t n = isc_vax_integer(p, len);
    p += len;
    if (item == isc_info_req_insert_count || item == isc_info_req_update_count || item == isc_info_req_delete_count) {
      total += n;
    }
  }
  return total;
}

// cursor_open_ tells CloseCursor that there is a cursor to close. The guard covers the execute
// call.
Status Stmt::Open(const Context& ctx, const std::vector<const Value*>& args) {
  if (Status s = BindAll(args); !s) return s;
  ISC_STATUS_ARRAY st;
  cancelGuard guard(*conn_, ctx);
  if (isc_dsql_execute(st, conn_->Transaction(), &handle_, kDialect, in_types_.empty() ? nullptr : in_) != 0) {
    return Fail(conn_->CallFailure(ctx, st));
  }
  cursor_open_ = true;
  return Ok();
}

Result<bool> Stmt::Fetch(const Context& ctx) {
  ISC_STATUS_ARRAY st;
  ISC_STATUS rc;
  {
    cancelGuard guard(*conn_, ctx);
    rc = isc_dsql_fetch(st, &handle_, kDialect, out_);
  }
  // Status 100 means the cursor has no more rows.
  if (rc == 100) return false;
  if (rc != 0) return Fail(conn_->CallFailure(ctx, st));
  return true;
}

Result<Value> Stmt::Cell(size_t i) { return decodeValue(*conn_, out_->sqlvar[i]); }

void Stmt::CloseCursor() {
  if (!cursor_open_) return;
  cursor_open_ = false;
  ISC_STATUS_ARRAY st;
  // DSQL_close closes only the cursor and leaves the statement prepared for reuse. A failure here
  // is read only so that Failure can set lost_.
  if (isc_dsql_free_statement(st, &handle_, DSQL_close) != 0) (void)conn_->Failure(st);
}

// Keeps references to the statement and the context, so both must outlive the row set.
fbRows::fbRows(Stmt& stmt, const Context& ctx, std::vector<std::string> types)
    : stmt_(stmt), ctx_(ctx), types_(std::move(types)) {}

// Returns a fetch error or end of rows unchanged. Otherwise row_ is rebuilt with one decoded value
// per column.
Result<bool> fbRows::Next() {
  Result<bool> more = stmt_.Fetch(ctx_);
  if (!more || !*more) return more;
  row_.clear();
  for (size_t i = 0; i < stmt_.Columns().size(); ++i) {
    Result<Value> v = stmt_.Cell(i);
    if (!v) return Fail(Error::Wrap(fmt::format("column {}", stmt_.Columns()[i]), v.error()));
    row_.push_back(std::move(*v));
  }
  return true;
}

}  // namespace pelk::db::fb
