// The PostgreSQL client layer: connection string, connection, pipeline.

#include "db/postgres/conn.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "db/postgres/socket_watch.h"
#include "misc/errors.h"

namespace pelk::db::pg {

namespace {

// The longest single poll in waitResult, so a context that ends while the socket stays quiet is
// noticed within 250 ms at most.
constexpr std::chrono::milliseconds kPollSlice{250};
// Values larger than this in one statement cost the connection (see SentLarge).
constexpr size_t kLargeSend = 1 << 20;

// The keywords libpq itself accepts as connection parameters, read once from PQconndefaults and
// kept for the process; ParsePoolConfig uses the set to tell connection settings from server
// runtime options.
const std::set<std::string, std::less<>>& libpqKeywords() {
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> out;
    PQconninfoOption* opts = PQconndefaults();
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) out.insert(o->keyword);
    PQconninfoFree(opts);
    return out;
  }();
  return keywords;
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Splits "k1=v1 k2='v 2'" into pairs, with libpq's quoting rules.
Result<std::vector<std::pair<std::string, std::string>>> splitKeywords(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  // Reports the offset `i` has reached when the parse stops, which points at the offending
  // character or at the end of the string.
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("cannot parse connection string: {} at offset {}", why, i));
  };
  while (true) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
    std::string key(s.substr(start, i - start));
    while (i < s.size() && isSpace(s[i])) ++i;
    // A bare word fails: "host" alone gives the error missing "=" after "host".
    if (i >= s.size() || s[i] != '=') return fail(fmt::format("missing \"=\" after \"{}\"", key));
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    std::string value;
    // A quoted value takes the next character literally after a backslash and ends at the first
    // unescaped quote, so 'it\'s a' yields "it's a" with its space.
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) {
          value += s[i++];
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      // Reaching the end before the closing quote fails rather than taking the rest of the string
      // as the value.
      if (!closed) return fail("unterminated quoted string");
    } else {
      while (i < s.size() && !isSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Accepts an optional leading '-' and at most nine digits, so the running value stays below
// 1,000,000,000 and `n * 10` cannot overflow int; "-3" gives -3, while "", "-", "+3" and "1e3"
// fail.
Result<int> parseCount(std::string_view key, std::string_view v) {
  int n = 0;
  bool neg = !v.empty() && v.front() == '-';
  std::string_view digits = neg ? v.substr(1) : v;
  if (digits.empty() || digits.size() > 9) return Fail(fmt::format("cannot parse {}: invalid value \"{}\"", key, v));
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(fmt::format("cannot parse {}: invalid value \"{}\"", key, v));
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

// The text of a runtime option inside libpq's "options" setting: spaces and
// backslashes escaped so that a value cannot start another option.
std::string escapeOption(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == ' ' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Sums number-and-unit pairs into milliseconds: "1h30m" is 3,600,000 + 1,800,000 = 5,400,000 ms
// and "1.5s" is 1500 ms. Only the bare "0" may lack a unit, so "5" fails. The total is truncated,
// so "1500us" gives 1 ms.
Result<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  if (s == "0") return std::chrono::milliseconds(0);
  double total_ms = 0;
  size_t i = 0;
  if (s.empty()) return Fail("invalid duration \"\"");
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (start == i) return Fail(fmt::format("invalid duration \"{}\"", s));
    double n = std::strtod(std::string(s.substr(start, i - start)).c_str(), nullptr);
    size_t ustart = i;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
    std::string_view unit = s.substr(ustart, i - ustart);
    double scale;
    if (unit == "h") scale = 3600e3;
    else if (unit == "m") scale = 60e3;
    else if (unit == "s") scale = 1e3;
    else if (unit == "ms") scale = 1;
    else if (unit == "us" || unit == "µs") scale = 1e-3;
    else if (unit == "ns") scale = 1e-6;
    else return Fail(fmt::format("invalid duration \"{}\"", s));
    total_ms += n * scale;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(total_ms));
}

// Sorts each key of the connection string: pool_ keys fill the pool settings, "options" is kept as
// given, libpq keywords go to the connection, and every other key becomes a server runtime option.
Result<PoolConfig> ParsePoolConfig(std::string_view conn_string) {
  auto pairs = splitKeywords(conn_string);
  if (!pairs) return Fail(pairs.error());
  PoolConfig cfg;
  std::string options;
  std::vector<std::pair<std::string, std::string>> runtime;
  bool has_app = false, has_timeout = false;
  for (auto& [key, value] : *pairs) {
    if (key == "pool_min_conns" || key == "pool_max_conns") {
      auto n = parseCount(key, value);
      if (!n) return Fail(n.error());
      (key == "pool_min_conns" ? cfg.min_conns : cfg.max_conns) = *n;
    } else if (key == "pool_max_conn_lifetime" || key == "pool_max_conn_idle_time") {
      auto d = ParseDuration(value);
      if (!d) return Fail(Error::Wrap(fmt::format("cannot parse {}", key), d.error()));
      (key == "pool_max_conn_lifetime" ? cfg.max_conn_lifetime : cfg.max_conn_idle_time) = *d;
    } else if (key.rfind("pool_", 0) == 0) {
      // Other pool settings are accepted and have no effect here.
    } else if (key == "options") {
      options = value;
    } else if (libpqKeywords().count(key) != 0) {
      has_app |= key == "application_name";
      has_timeout |= key == "connect_timeout";
      cfg.params.emplace_back(key, value);
    } else {
      runtime.emplace_back(key, value);
    }
  }
  // max_conns must be at least 1. min_conns is then held within 0..max_conns, so min 8 with max 4
  // becomes 4 and min -2 becomes 0.
  if (cfg.max_conns < 1) return Fail(fmt::format("pool_max_conns too small: {}", cfg.max_conns));
  if (cfg.min_conns < 0) cfg.min_conns = 0;
  cfg.min_conns = std::min(cfg.min_conns, cfg.max_conns);
  // Runtime options are appended after any given "options": search_path=app becomes "-c
  // search_path=app".
  for (const auto& [k, v] : runtime) {
    if (!options.empty()) options += ' ';
    options += "-c " + escapeOption(k) + "=" + escapeOption(v);
  }
  if (!options.empty()) cfg.params.emplace_back("options", options);
  // application_name and connect_timeout get defaults only when the string did not set them, so a
  // given value is never overridden.
  if (!has_app) cfg.params.emplace_back("application_name", "pelk");
  if (!has_timeout) cfg.params.emplace_back("connect_timeout", "5");
  return cfg;
}

// Owned strings can move as `owned_` grows, so their pointers are filled in only here, just before
// sending. Borrowed entries have owner -1 and keep the pointer they were given.
const char* const* Params::Values() {
  for (size_t i = 0; i < ptrs_.size(); ++i) {
    if (owner_[i] >= 0) ptrs_[i] = owned_[static_cast<size_t>(owner_[i])].data();
  }
  return ptrs_.data();
}

// Totals the lengths of all values. Entries of non-positive length add nothing.
size_t Params::Bytes() const {
  size_t n = 0;
  for (int len : lengths_) n += len > 0 ? static_cast<size_t>(len) : 0;
  return n;
}

// One statement whose values exceed 1 MiB (1 << 20 bytes) marks the connection, and Healthy is
// false for it from then on.
void PgConn::noteSent(const Params& params) {
  if (params.Bytes() > kLargeSend) sent_large_ = true;
}

// The length is taken before the move, and the entry records the string's index in `owned_` so
// Values can find it later.
void Params::own(std::string v, int format) {
  int length = static_cast<int>(v.size());
  owned_.push_back(std::move(v));
  push(nullptr, length, static_cast<int>(owned_.size() - 1), format);
}

void Params::borrow(std::string_view v, int format) {
  // A null pointer means SQL NULL to libpq, so an empty text points at "".
  push(v.empty() ? "" : v.data(), static_cast<int>(v.size()), -1, format);
}

// The four arrays run in parallel, so index i of each describes parameter i as libpq expects.
void Params::push(const char* ptr, int length, int owned, int format) {
  ptrs_.push_back(ptr);
  owner_.push_back(owned);
  lengths_.push_back(length);
  formats_.push_back(format);
}

// A result with a SQLSTATE becomes a database error carrying its message, hint and detail. Without
// one, the result's message is used, falling back to the connection's message, with trailing
// newlines trimmed, and finally to "server connection lost".
Error ResultError(const PGresult* res, PGconn* conn) {
  auto field = [&](int code) {
    const char* f = res ? PQresultErrorField(res, code) : nullptr;
    return std::string(f ? f : "");
  };
  std::string state = field(PG_DIAG_SQLSTATE);
  if (state.empty()) {
    std::string msg = res ? PQresultErrorMessage(res) : "";
    if (msg.empty() && conn != nullptr) msg = PQerrorMessage(conn);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Error(msg.empty() ? "server connection lost" : msg);
  }
  return misc::NewDatabaseError(state, field(PG_DIAG_MESSAGE_PRIMARY), field(PG_DIAG_MESSAGE_HINT),
                                field(PG_DIAG_MESSAGE_DETAIL));
}

// `last_used_` starts at the creation time.
PgConn::PgConn(PGconn* conn) : conn_(conn), created_(Clock::now()), last_used_(created_) {}

// The watch on the socket is released before PQfinish closes that socket.
PgConn::~PgConn() {
  watch_.reset();
  if (cancel_handle_ != nullptr) PQfreeCancel(cancel_handle_);
  if (conn_ != nullptr) PQfinish(conn_);
}

// Connects without blocking libpq: PQconnectStartParams starts the connection, then poll waits in
// the direction PQconnectPoll last asked for until the connection is up or fails. All of this,
// including the fixed prepares, shares one deadline.
Result<std::unique_ptr<PgConn>> PgConn::Connect(const std::vector<std::pair<std::string, std::string>>& params,
                                                std::chrono::milliseconds timeout, bool prepare_fixed) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  auto deadline = Clock::now() + timeout;
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) return Fail("failed to connect: out of memory");
  auto conn = std::make_unique<PgConn>(raw);
  // libpq requires the first wait to be for writing.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (PQstatus(raw) != CONNECTION_BAD && st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail("failed to connect: timeout");
    pollfd pfd{PQsocket(raw), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return Fail("failed to connect: poll failed");
    // When poll times out, the loop goes round again so the deadline check above can end the
    // attempt.
    if (n == 0) continue;
    st = PQconnectPoll(raw);
  }
  if (PQstatus(raw) != CONNECTION_OK) return Fail(Error::Wrap("failed to connect", conn->connError("")));
  // The cancel handle is kept so SendCancel can ask the server to stop a query while another
  // thread uses the connection.
  conn->cancel_handle_ = PQgetCancel(raw);
  // Server notices (a table that already exists, a termination notice) are
  // not for the service's output.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  // The fixed statements are prepared in one pipeline behind a single sync. Each prepare yields
  // one result, so eight are read before EndPipeline consumes the sync.
  if (prepare_fixed) {
    static const std::pair<const char*, const char*> kFixed[] = {
        {kStmtBegin, "begin"},
        {kStmtCommit, "commit"},
        {kStmtSetConfig, "select set_config($1,$2,true)"},
        {kStmtSetConfig2, "select set_config($1,$2,true), set_config($3,$4,true)"},
        {kStmtResetResponse,
         "select set_config('response.headers','',true), set_config('response.status','',true)"},
        {kStmtFilesTable,
         "CREATE TEMP TABLE IF NOT EXISTS pg_temp.pelk_files\n\t  (name text, file_name text, file_mime text, "
         "file_content bytea) ON COMMIT DELETE ROWS"},
        {kStmtGetHeaders, "select nullif(current_setting($1,true),'')"},
        {kStmtGetStatus, "select nullif(current_setting($1,true),'')::int"},
    };
    Context ctx = Context().WithDeadline(deadline);
    if (auto s = conn->BeginPipeline(); !s) return Fail(s.error());
    for (const auto& [name, sql] : kFixed) {
      if (PQsendPrepare(raw, name, sql, 0, nullptr) == 0) return Fail(conn->connError("prepare"));
    }
    if (auto s = conn->Sync(); !s) return Fail(s.error());
    for (size_t i = 0; i < std::size(kFixed); ++i) {
      if (auto r = conn->Next(ctx); !r) return Fail(Error::Wrap("prepare statements", r.error()));
    }
    if (auto s = conn->EndPipeline(ctx); !s) return Fail(s.error());
  }
  return conn;
}

// The connection is marked broken only when libpq reports it no longer OK; an error from a live
// connection leaves it usable.
Error PgConn::connError(std::string_view what) {
  std::string msg = PQerrorMessage(conn_);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (msg.empty()) msg = "server connection lost";
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  return what.empty() ? Error(msg) : Error(fmt::format("{}: {}", what, msg));
}

// Lists the conditions for reusing a connection: it is not broken, no cancel was sent, no large
// send was made, no pipeline or buffered results are left, it is idle outside a transaction, and
// it holds few enough prepared statements.
bool PgConn::Healthy() {
  return !broken_ && !cancel_sent_.load() && !sent_large_ && !in_pipeline_ && buffered_.empty() &&
         PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE && !TooManyPrepared();
}

// Polls with a zero timeout, so the check never waits. Pending input is read to learn whether the
// server closed the connection; notifications received meanwhile are freed.
bool PgConn::CheckIdle() {
  if (!Healthy()) return false;
  pollfd pfd{PQsocket(conn_), POLLIN, 0};
  if (poll(&pfd, 1, 0) > 0) {
    // An idle connection has nothing to say unless the server is closing it
    // (or sent a notice); reading tells which.
    if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
      broken_ = true;
      return false;
    }
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  }
  return true;
}

// The atomic exchange lets only the first caller send, even when several threads cancel at once.
// The buffer only receives libpq's error text, which is not used.
void PgConn::SendCancel() {
  if (cancel_sent_.exchange(true) || cancel_handle_ == nullptr) return;
  char buf[256];
  PQcancel(cancel_handle_, buf, sizeof buf);
}

// After a cancel, whatever the server sends is not read, so the connection is marked both broken
// and abandoned and is not used again.
void PgConn::cancel() {
  SendCancel();
  broken_ = true;
  abandoned_ = true;
}

// Waits until libpq holds a complete result, reading the socket in slices and checking the context
// between them. Ending the context cancels the query and abandons the connection.
Status PgConn::waitResult(const Context& ctx) {
  // Results already read from the socket are handed out without a system call.
  if (PQisBusy(conn_) == 0) return Ok();
  // While the server works, a cancelled request stops it at once.
  CancelGuard on_cancel(ctx, [this] { SendCancel(); });
  while (PQisBusy(conn_) != 0) {
    if (ctx.Done()) {
      cancel();
      return Fail(ctx.Err());
    }
    // Each slice is the time left until the deadline plus 1 ms, clamped to 1..250 ms. With 40 ms
    // left poll waits 41 ms, so the next check already sees the deadline passed; once past it, the
    // wait is 1 ms.
    auto slice = kPollSlice;
    if (ctx.Deadline() != Context::Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() - Context::Clock::now());
      slice = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(1), kPollSlice);
    }
    pollfd pfd{PQsocket(conn_), POLLIN, 0};
    // An interrupted poll (EINTR) is not an error; the loop simply continues.
    if (poll(&pfd, 1, static_cast<int>(slice.count())) < 0 && errno != EINTR) {
      broken_ = true;
      return Fail("poll on server connection failed");
    }
    if (PQconsumeInput(conn_) == 0) return Fail(connError(""));
  }
  return Ok();
}

// Results that PollPipeline read ahead are handed out first and in order. Removing a sync marker
// from that buffer lowers `buffered_syncs_`, so the count matches what is still buffered.
Result<PgResult> PgConn::takeResult(const Context& ctx) {
  if (buffered_.empty()) {
    if (auto s = waitResult(ctx); !s) return Fail(s.error());
  }
  // A cancelled request reads nothing more, not even what came in already
  // (rows of a streamed select, the server's answer to the cancel): the
  // connection is given up.
  if (ctx.Cancelled()) {
    cancel();
    return Fail(ctx.Err());
  }
  if (!buffered_.empty()) {
    PgResult r = std::move(buffered_.front());
    buffered_.pop_front();
    if (r != nullptr && PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) --buffered_syncs_;
    return r;
  }
  return PgResult(PQgetResult(conn_));
}

// Runs one statement outside a pipeline and reads results until libpq returns none. The first
// error is kept, and the last result is returned if none failed.
Result<PgResult> PgConn::Exec(const Context& ctx, const std::string& sql, Params* params) {
  int ok = params == nullptr
               ? PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
               : PQsendQueryParams(conn_, sql.c_str(), params->Count(), nullptr, params->Values(), params->Lengths(),
                                   params->Formats(), 0);
  if (ok == 0) return Fail(connError(""));
  if (params != nullptr) noteSent(*params);
  PgResult last;
  std::optional<Error> err;
  while (true) {
    auto r = takeResult(ctx);
    if (!r) return Fail(r.error());
    if (*r == nullptr) break;
    ExecStatusType st = PQresultStatus(r->get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY && !err) {
      err = ResultError(r->get(), conn_);
    }
    last = std::move(*r);
    if (PQstatus(conn_) != CONNECTION_OK) {
      broken_ = true;
      break;
    }
  }
  if (err) return Fail(*err);
  // No result at all means the connection failed before the server answered.
  if (!last) return Fail(connError(""));
  return last;
}

// The cache is keyed by the SQL text. A cached statement from another generation is not returned,
// so a generation change prepares the statement again.
Result<const Prepared*> PgConn::Prepare(const Context& ctx, const std::string& sql, uint64_t generation) {
  if (const Prepared* p = FindPrepared(sql, generation)) return p;
  if (auto s = SendPrepare(sql, generation); !s) return Fail(s.error());
  return FinishPrepare(ctx);
}

const Prepared* PgConn::FindPrepared(const std::string& sql, uint64_t generation) const {
  auto it = prepared_.find(sql);
  return it != prepared_.end() && it->second.generation == generation ? &it->second : nullptr;
}

// Sends the statement under a fresh name (pelk_s1, pelk_s2, …) in one pipeline: DEALLOCATE for
// each name given up earlier, then Parse and Describe, then one sync. `pending_prepare_` is set
// only after everything was sent.
Status PgConn::SendPrepare(const std::string& sql, uint64_t generation) {
  ForgetPrepared(sql);
  PendingPrepare pending{sql, Prepared{fmt::format("pelk_s{}", ++seq_), {}, generation}, 0};
  if (auto s = BeginPipeline(); !s) return s;
  // Statements given up earlier are dropped in the same flight.
  std::vector<std::string> drops = std::move(to_deallocate_);
  to_deallocate_.clear();
  for (const std::string& name : drops) {
    if (PQsendQueryParams(conn_, ("DEALLOCATE " + name).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
      return Fail(connError(""));
    }
  }
  pending.drops = drops.size();
  if (PQsendPrepare(conn_, pending.prepared.name.c_str(), sql.c_str(), 0, nullptr) == 0 ||
      PQsendDescribePrepared(conn_, pending.prepared.name.c_str()) == 0) {
    return Fail(connError(""));
  }
  if (auto s = Sync(); !s) return s;
  pending_prepare_ = std::move(pending);
  return Ok();
}

// Reads the results in the order SendPrepare sent them: one per drop, then the prepare, then the
// describe. The pipeline is ended before any error is reported, so the connection leaves pipeline
// mode in every case. The parameter types come from the describe result.
Result<const Prepared*> PgConn::FinishPrepare(const Context& ctx) {
  if (!pending_prepare_) return Fail("no statement is being prepared");
  PendingPrepare pending = std::move(*pending_prepare_);
  pending_prepare_.reset();
  std::optional<Error> drop_err;
  for (size_t i = 0; i < pending.drops; ++i) {
    if (auto r = Next(ctx); !r && !drop_err) drop_err = r.error();
  }
  auto prep = Next(ctx);
  auto desc = Next(ctx);
  if (auto s = EndPipeline(ctx); !s) return Fail(s.error());
  if (drop_err) return Fail(*drop_err);
  if (!prep) return Fail(prep.error());
  if (!desc) return Fail(desc.error());
  Prepared& p = pending.prepared;
  for (int i = 0; i < PQnparams(desc->get()); ++i) p.param_types.push_back(PQparamtype(desc->get(), i));
  auto [it, _] = prepared_.emplace(std::move(pending.sql), std::move(p));
  return &it->second;
}

// Uses the unnamed statement, so nothing is cached and the server replaces it on the next unnamed
// prepare.
Result<std::vector<Oid>> PgConn::Describe(const Context& ctx, const std::string& sql) {
  if (auto s = BeginPipeline(); !s) return Fail(s.error());
  if (PQsendPrepare(conn_, "", sql.c_str(), 0, nullptr) == 0 || PQsendDescribePrepared(conn_, "") == 0) {
    return Fail(connError(""));
  }
  if (auto s = Sync(); !s) return Fail(s.error());
  auto prep = Next(ctx);
  auto desc = Next(ctx);
  if (auto s = EndPipeline(ctx); !s) return Fail(s.error());
  if (!prep) return Fail(prep.error());
  if (!desc) return Fail(desc.error());
  std::vector<Oid> types;
  for (int i = 0; i < PQnparams(desc->get()); ++i) types.push_back(PQparamtype(desc->get(), i));
  return types;
}

// The server-side name is queued, and the next SendPrepare deallocates it.
void PgConn::ForgetPrepared(const std::string& sql) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) {
    to_deallocate_.push_back(std::move(it->second.name));
    prepared_.erase(it);
  }
}

// `in_pipeline_` stays set until EndPipeline succeeds, and Healthy refuses the connection
// meanwhile.
Status PgConn::BeginPipeline() {
  if (PQenterPipelineMode(conn_) == 0) return Fail(connError("enter pipeline mode"));
  in_pipeline_ = true;
  return Ok();
}

Status PgConn::SendPrepared(const std::string& name, Params& params, int result_format) {
  if (PQsendQueryPrepared(conn_, name.c_str(), params.Count(), params.Values(), params.Lengths(), params.Formats(),
                          result_format) == 0) {
    return Fail(connError(""));
  }
  noteSent(params);
  return Ok();
}

Status PgConn::SendQuery(const std::string& sql, Params& params) {
  if (PQsendQueryParams(conn_, sql.c_str(), params.Count(), nullptr, params.Values(), params.Lengths(),
                        params.Formats(), 0) == 0) {
    return Fail(connError(""));
  }
  noteSent(params);
  return Ok();
}

// `pending_syncs_` counts syncs whose marker has not been read yet. EndPipeline drains the results
// until it reaches zero.
Status PgConn::Sync() {
  if (PQpipelineSync(conn_) == 0) return Fail(connError(""));
  ++pending_syncs_;
  return Ok();
}

// Takes one statement's result plus the empty marker that ends it. After a failed statement, the
// later ones up to the same sync come back as PIPELINE_ABORTED.
Result<PgResult> PgConn::Next(const Context& ctx) {
  if (broken_ && PQstatus(conn_) != CONNECTION_OK) return Fail(connError(""));
  auto r = takeResult(ctx);
  if (!r) return Fail(r.error());
  if (*r == nullptr) return Fail(connError(""));
  PgResult res = std::move(*r);
  ExecStatusType st = PQresultStatus(res.get());
  std::optional<Error> err;
  if (st == PGRES_PIPELINE_ABORTED) {
    err = Error("pipeline aborted");
  } else if (st == PGRES_PIPELINE_SYNC) {
    --pending_syncs_;
    return Fail("unexpected end of pipeline");
  } else if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) {
    err = ResultError(res.get(), conn_);
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    return Fail(err ? *err : connError(""));
  }
  // Each statement's results end with an empty marker.
  auto end = takeResult(ctx);
  if (!end) return Fail(end.error());
  if (err) return Fail(*err);
  return res;
}

// Streams one statement row by row in single-row mode. `on_columns` runs once, with the first row
// or with the final empty result when there are no rows; `on_row` runs for each row. A callback's
// failure cancels the query and abandons the connection.
Result<PgResult> PgConn::NextStream(const Context& ctx, const std::function<Status(const PGresult*)>& on_columns,
                                    const std::function<Status(const PGresult*)>& on_row) {
  if (broken_ && PQstatus(conn_) != CONNECTION_OK) return Fail(connError(""));
  // Must come before any of the statement's result has been read.
  PQsetSingleRowMode(conn_);
  bool described = false;
  while (true) {
    auto r = takeResult(ctx);
    if (!r) return Fail(r.error());
    if (*r == nullptr) return Fail(connError(""));
    PgResult res = std::move(*r);
    ExecStatusType st = PQresultStatus(res.get());
    if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
      if (!described) {
        described = true;
        if (auto s = on_columns(res.get()); !s) {
          // The rest of the result is not wanted: stop the server and give
          // the connection up rather than read what is left.
          cancel();
          return Fail(s.error());
        }
      }
      if (st == PGRES_SINGLE_TUPLE) {
        if (auto s = on_row(res.get()); !s) {
          cancel();
          return Fail(s.error());
        }
        continue;
      }
      // The final TUPLES_OK result ends the row stream; its empty marker is read before the result
      // is returned.
      auto end = takeResult(ctx);
      if (!end) return Fail(end.error());
      return res;
    }
    std::optional<Error> err;
    if (st == PGRES_PIPELINE_ABORTED) {
      err = Error("pipeline aborted");
    } else if (st == PGRES_COMMAND_OK) {
      auto end = takeResult(ctx);
      if (!end) return Fail(end.error());
      return res;
    } else {
      err = ResultError(res.get(), conn_);
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
      broken_ = true;
      return Fail(*err);
    }
    auto end = takeResult(ctx);
    if (!end) return Fail(end.error());
    return Fail(*err);
  }
}

// Reads and drops every result up to each outstanding sync, since libpq leaves pipeline mode only
// when nothing is pending. A broken connection is not drained.
Status PgConn::EndPipeline(const Context& ctx) {
  while (pending_syncs_ > 0) {
    if (PQstatus(conn_) != CONNECTION_OK) return Fail(connError(""));
    if (broken_) return Fail("connection abandoned");
    auto r = takeResult(ctx);
    if (!r) return Fail(r.error());
    if (*r != nullptr && PQresultStatus(r->get()) == PGRES_PIPELINE_SYNC) --pending_syncs_;
  }
  if (PQexitPipelineMode(conn_) == 0) return Fail(connError("exit pipeline mode"));
  in_pipeline_ = false;
  return Ok();
}

}  // namespace pelk::db::pg
