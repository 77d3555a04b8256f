// The PostgreSQL adapter: creation, catalogue, routine calls, background tasks.

#include "db/postgres/postgres_db.h"

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>

#include <fmt/format.h>

#include "db/postgres.h"
#include "db/postgres/types.h"
#include "db/reload.h"
#include "db/routine.h"
#include "db/tx.h"
#include "json/json.h"
#include "logger/logger.h"
#include "misc/errors.h"

namespace pelk::db {

using pg::Params;
using pg::PgConn;

namespace {

// The pause before the listener reconnects after any failure.
constexpr std::chrono::seconds kListenRetry{5};
// One poll lasts at most this long, so a stop request is noticed within 250 ms.
constexpr std::chrono::milliseconds kListenPollSlice{250};

// The functions and procedures of one schema with their parameters.  Other
// kinds (aggregates, window functions) are not callable and are left out.
constexpr const char* kRoutinesQuery = R"(SELECT p.proname::information_schema.sql_identifier AS routine_name,
  CASE p.prokind WHEN 'f'::"char" THEN 'FUNCTION' WHEN 'p'::"char" THEN 'PROCEDURE' ELSE NULL END::information_schema.character_data AS routine_type,
  n.nspname::information_schema.sql_identifier AS specific_schema,
  t.typname::information_schema.sql_identifier AS type_udt_name,
  (SELECT array_agg(row(COALESCE(pt.Name, ''), format_type(tt.oid, -1), pt.idx,
                        pt.idx <= (pronargs - pronargdefaults), COALESCE(pt.mode, 'i'::"char") = 'v'::"char") ORDER BY idx)
     FROM unnest(proargnames, proargtypes, proargmodes) WITH ORDINALITY AS pt(Name, type, mode, idx)
     JOIN pg_type tt ON true
    WHERE pt.type = tt.oid) AS params,
  COALESCE(obj_description(p.oid, 'pg_proc'), '') AS description,
  p.prosrc ILIKE '%pelk_files%' AS takes_files
FROM pg_proc p
JOIN pg_namespace n ON n.oid = p.pronamespace
LEFT JOIN (pg_type t JOIN pg_namespace nt ON t.typnamespace = nt.oid)
  ON p.prorettype = t.oid AND p.prokind <> 'p'::"char"
WHERE (pg_has_role(p.proowner, 'USAGE'::text) OR has_function_privilege(p.oid, 'EXECUTE'::text))
  AND n.nspname = $1
  AND p.prokind IN ('f'::"char", 'p'::"char"))";

// The columns of the tables and views of one schema that the DML endpoint
// reaches by name: a table the connection's search path finds is named
// alone, any other with its schema.  Names that would need quoting in SQL
// are left out, since the endpoint writes them unquoted.
constexpr const char* kTablesQuery = R"(SELECT
  CASE WHEN pg_catalog.pg_table_is_visible(c.oid) THEN c.relname::text ELSE n.nspname || '.' || c.relname END,
  c.relkind IN ('v', 'm'),
  COALESCE(obj_description(c.oid, 'pg_class'), ''),
  col.column_name::text, col.udt_name::text, col.is_nullable = 'YES',
  COALESCE(col_description(c.oid, col.ordinal_position::int), '')
FROM information_schema.columns col
JOIN pg_catalog.pg_namespace n ON n.nspname = col.table_schema
JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = col.table_name
WHERE col.table_schema = $1 AND c.relname ~ '^[a-z_][a-z0-9_$]*$' AND n.nspname ~ '^[a-z_][a-z0-9_$]*$'
ORDER BY 1, col.ordinal_position)";

// Splits the text of a record "(a,\"b c\",1,t,f)" into its fields.
std::optional<std::vector<std::string>> splitRecord(std::string_view s) {
  // The text must be wrapped in parentheses; the parentheses themselves are not part of any field.
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return std::nullopt;
  std::vector<std::string> fields;
  std::string cur;
  bool quoted = false;
  // (a,"b c",1,t,f) gives a, b c, 1, t and f. A comma inside quotes is kept, and the last field is
  // added after the loop, so "()" yields one empty field.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // Inside quotes, a backslash takes the next character literally, unless that character is
      // the closing parenthesis.
      if (c == '\\' && i + 2 < s.size()) {
        cur += s[++i];
      } else if (c == '"' && s[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  fields.push_back(std::move(cur));
  return fields;
}

Result<std::vector<Parameter>> parseParams(const PGresult* res, int row, int col) {
  std::vector<Parameter> params;
  // A NULL parameter column gives an empty list rather than an error.
  if (PQgetisnull(res, row, col)) return params;
  // The array's elements are records; without a known element type they
  // come back as their text.
  Value list = pg::DecodeText(2287, PQgetvalue(res, row, col));
  if (!list.IsList()) return Fail("parameters are not a list");
  for (const Value& item : list.AsList()) {
    auto f = item.IsString() ? splitRecord(item.AsString()) : std::nullopt;
    // The five fields follow the row(...) in kRoutinesQuery: name, type, position, required,
    // variadic.
    if (!f || f->size() != 5) return Fail("parameter record cannot be read");
    Parameter p;
    p.Name = (*f)[0];
    p.Type = (*f)[1];
    // Non-numeric text gives position 0, since strtoll returns 0 when nothing parses.
    p.Pos = std::strtoll((*f)[2].c_str(), nullptr, 10);
    // "t" is the text form of a true boolean; anything else counts as false.
    p.Req = (*f)[3] == "t";
    p.Variadic = (*f)[4] == "t";
    params.push_back(std::move(p));
  }
  return params;
}

}  // namespace

namespace pg {

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Embedded quotes are doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string buildNamedCall(const std::vector<std::string>& pars) {
  std::string out;
  // Placeholders are numbered from 1; an empty name binds by position. {"", "x"} gives $1,"x" =>
  // $2.
  for (size_t k = 1; k <= pars.size(); ++k) {
    if (k > 1) out += ',';
    const std::string& name = pars[k - 1];
    out += name.empty() ? fmt::format("${}", k) : fmt::format("{} => ${}", quoteIdent(name), k);
  }
  return out;
}

std::string buildVariadicCall(const Routine& routine, const std::vector<std::string>& pars) {
  std::map<std::string, size_t, std::less<>> index;
  // Each name maps to the index of its value; if a name repeats, its last index wins.
  for (size_t i = 0; i < pars.size(); ++i) index[pars[i]] = i;
  std::string out;
  // Every declared parameter gets a slot in declaration order: a name the caller sent gets its
  // placeholder, and any other gets DEFAULT. For (a, b, VARIADIC c) and {"c","a"}, the result is
  // $2,DEFAULT,VARIADIC $1.
  for (size_t j = 0; j < routine.Params.size(); ++j) {
    const Parameter& p = routine.Params[j];
    if (j > 0) out += ',';
    auto it = index.find(p.Name);
    if (it == index.end()) {
      out += "DEFAULT";
    } else {
      out += fmt::format("{}${}", p.Variadic ? "VARIADIC " : "", it->second + 1);
    }
  }
  return out;
}

}  // namespace pg

Result<DBPtr> NewPostgresDB(const config::Datasource& ds) {
  auto cfg = pg::ParsePoolConfig(ds.GetConnectionString());
  if (!cfg) return Fail(cfg.error());
  // PoolTimeout, in seconds, replaces the acquire timeout taken from the connection string.
  cfg->acquire_timeout = std::chrono::seconds(ds.PoolTimeout);
  // Pool::New fails when the first connection cannot be opened, so no adapter is created for a
  // server that does not answer.
  auto pool = pg::Pool::New(std::move(*cfg));
  if (!pool) return Fail(pool.error());
  return DBPtr(std::make_shared<PostgresDB>(ds, std::move(*pool)));
}

namespace {

// The relation a name reaches by the server's own rules; a name the server
// cannot even parse as one (too many dots) reaches none.
constexpr const char* kResolveQuery =
    "select quote_ident(n.nspname) || '.' || quote_ident(c.relname) from pg_class c "
    "join pg_namespace n on n.oid = c.relnamespace where c.oid = to_regclass($1)";

}  // namespace

// names_ resolves table names through lookupTable, under the datasource's DmlValidation setting.
PostgresDB::PostgresDB(config::Datasource ds_, std::unique_ptr<pg::Pool> pool_)
    : ds(std::move(ds_)), pool(std::move(pool_)),
      names_([this](const Context& ctx, const std::string& name) { return lookupTable(ctx, name); },
             ds.DmlValidation) {}

Result<std::optional<std::string>> PostgresDB::lookupTable(const Context& ctx, const std::string& name) {
  auto conn = pool->Acquire(ctx);
  if (!conn) return Fail(conn.error());
  pg::Params p;
  p.BorrowText(name);
  auto res = (*conn)->Exec(ctx, kResolveQuery, &p);
  if (!res) {
    const auto* d = res.error().Find<misc::DatabaseError>();
    // A syntax or name error of the server's is its answer that the name
    // reaches nothing; anything else (a lost connection) is a failure.
    if (d != nullptr && (d->Code.starts_with("42") || d->Code.starts_with("0A") || d->Code.starts_with("3F"))) {
      return std::optional<std::string>();
    }
    return Fail(res.error());
  }
  // to_regclass yields NULL for an unknown name, so the join finds no row and the answer is empty.
  if (PQntuples(res->get()) != 1 || PQgetisnull(res->get(), 0, 0)) return std::optional<std::string>();
  return std::optional<std::string>(PQgetvalue(res->get(), 0, 0));
}

Result<std::optional<std::string>> PostgresDB::ResolveTable(const Context& ctx, const std::string& name) {
  return names_.Resolve(ctx, name);
}

PostgresDB::~PostgresDB() {
  // The background threads are stopped before the pool closes, since a reload from the listener or
  // the timer borrows pooled connections.
  stopTasks();
  if (pool) pool->Close();
}

void PostgresDB::stopTasks() {
  // Both threads are joined after the stop request; rootStop_ is reset only once no thread can
  // still use stop_.
  stop_.request_stop();
  if (listener_.joinable()) listener_.join();
  if (timer_.joinable()) timer_.join();
  rootStop_.reset();
}

Status PostgresDB::Close() {
  auto stat = pool->Stats();
  // Pool counts are logged before shutdown changes them.
  logger::Debug("DB stat", {{"Acquired connections", std::to_string(stat.acquired)}});
  logger::Debug("DB stat", {{"Total connections", std::to_string(stat.total)}});
  stopTasks();
  pool->Close();
  return Ok();
}

Result<std::vector<RoutinePtr>> PostgresDB::GetProceduresByName(const std::string& name) const {
  auto found = routineCache.Get(name);
  // A group that exists but is empty is reported the same way as an unknown name.
  if (found == nullptr || found->empty()) return Fail(misc::ErrRoutineNotFound(name));
  return *found;
}

Result<std::vector<Routine>> PostgresDB::GetRoutines(const Context& ctx, const std::string& schema) {
  auto conn = pool->Acquire(ctx);
  if (!conn) {
    return Fail(misc::internalError("PELK031", "Error get list of procedures and functions", conn.error()));
  }
  Params params;
  params.BorrowText(schema);
  auto res = (*conn)->Exec(ctx, kRoutinesQuery, &params);
  if (!res) return Fail(misc::internalError("PELK031", "Error get list of procedures and functions", res.error()));
  const PGresult* r = res->get();
  std::vector<Routine> out;
  // Column indexes follow the SELECT order of kRoutinesQuery.
  for (int row = 0; row < PQntuples(r); ++row) {
    auto unreadable = [&](std::string why) {
      return Fail(misc::internalError("PELK004", "Error get params of procedures and functions",
                                      Error(fmt::format("routine {}: {}", PQgetvalue(r, row, 0), why))));
    };
    // One row with a NULL name, kind or schema fails the whole list instead of being skipped.
    if (PQgetisnull(r, row, 0) || PQgetisnull(r, row, 1) || PQgetisnull(r, row, 2)) {
      return unreadable("unsupported routine kind");
    }
    Routine routine;
    routine.Name = PQgetvalue(r, row, 0);
    routine.Type = PQgetvalue(r, row, 1);
    routine.Schema = PQgetvalue(r, row, 2);
    // The query joins a return type only for functions, so a procedure leaves RetType unset.
    if (!PQgetisnull(r, row, 3)) routine.RetType = std::string(PQgetvalue(r, row, 3));
    auto params_list = parseParams(r, row, 4);
    if (!params_list) return unreadable(params_list.error().Text());
    routine.Params = std::move(*params_list);
    routine.Description = PQgetvalue(r, row, 5);
    routine.TakesFiles = std::string_view(PQgetvalue(r, row, 6)) == "t";
    out.push_back(std::move(routine));
  }
  return out;
}

Result<std::vector<TableInfo>> PostgresDB::GetTables(const Context& ctx) {
  auto conn = pool->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("get tables", conn.error()));
  Params params;
  params.BorrowText(ds.ParsingSchema);
  auto res = (*conn)->Exec(ctx, kTablesQuery, &params);
  if (!res) return Fail(Error::Wrap("get tables", res.error()));
  const PGresult* r = res->get();
  std::vector<TableInfo> out;
  // ORDER BY 1 keeps the rows of one table together: a new TableInfo starts only when the name
  // changes, and each later row only adds a column to it.
  for (int row = 0; row < PQntuples(r); ++row) {
    std::string_view name = PQgetvalue(r, row, 0);
    if (out.empty() || out.back().Name != name) {
      TableInfo& t = out.emplace_back();
      t.Name = name;
      t.View = std::string_view(PQgetvalue(r, row, 1)) == "t";
      t.Description = PQgetvalue(r, row, 2);
    }
    out.back().Columns.push_back(TableColumn{PQgetvalue(r, row, 3), PQgetvalue(r, row, 4),
                                             std::string_view(PQgetvalue(r, row, 5)) == "t", PQgetvalue(r, row, 6)});
  }
  return out;
}

Value PostgresDB::JsonSchemaOf(const std::string& type) const { return pg::JsonSchemaOf(type); }

Status PostgresDB::fillCache(const Context& ctx, const std::string& schema) {
  auto routines = GetRoutines(ctx, schema);
  // If either step fails, ReplaceAll never runs, so the cache and generation_ keep their previous
  // state.
  if (!routines) return Fail(Error::Wrap(fmt::format("get routines for schema {}", json::Quote(schema)), routines.error()));
  auto fresh = groupRoutines(ctx, std::move(*routines));
  if (!fresh) return Fail(fresh.error());
  ++generation_;
  routineCache.ReplaceAll(std::move(*fresh));
  return Ok();
}

void PostgresDB::PrintProceduresList() {
  std::printf("\n[ %s ]  ", ds.Name.c_str());
  PrintProceduresAndFunctions(routineCache.GetAll());
  std::fflush(stdout);
}

Status PostgresDB::InitCache(const Context& ctx) {
  // The cache is filled before any thread starts, so a failed first load returns with no task
  // running.
  if (auto s = fillCache(ctx, ds.ParsingSchema); !s) return s;
  if (config::Global().app.Debug) PrintProceduresList();
  // rootStop_ ties the caller's stop token to stop_, so stopping that context also stops both
  // tasks; it is set up only once.
  if (!rootStop_) {
    rootStop_.emplace(ctx.StopToken(), std::function<void()>([this] { stop_.request_stop(); }));
  }
  listener_ = std::jthread([this] { listenerHandler(stop_.get_token()); });
  // The timer runs only for a positive interval; the listener always runs.
  if (ds.ReloadCacheInterval > 0) {
    timer_ = std::jthread([this] { reloadCacheTimer(*this, Context(stop_.get_token()), ds.ReloadCacheInterval); });
  }
  return Ok();
}

Status PostgresDB::reloadCounted(const Context& ctx) {
  Status s = reloads_.Count(fillCache(ctx, ds.ParsingSchema));
  // Tables may have come and gone with the routines.
  if (s) names_.Clear();
  return s;
}

Status PostgresDB::ReloadCache(const Context& ctx) {
  if (auto s = reloadCounted(ctx); !s) {
    return Fail(misc::internalError("PELK014", "Error reload cache", s.error()));
  }
  std::lock_guard lk(pkMu);
  // pkCache is cleared under pkMu, and only once the reload has succeeded.
  if (pkCache) pkCache->clear();
  return Ok();
}

void PostgresDB::listenerHandler(std::stop_token stop) {
  Context ctx(stop);
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    // Any failure of listen, including a failed reload, leads to a reconnect here.
    Status s = listen(ctx);
    listening_ = false;
    if (stop.stop_requested()) break;
    if (!s) logger::Error("listener error:", {{"error", s.error().Text()}});
    std::unique_lock lk(mu);
    // The always-false predicate means the wait ends only after kListenRetry or on a stop request.
    cv.wait_for(lk, stop, kListenRetry, [] { return false; });
  }
}

Status PostgresDB::listen(const Context& ctx) {
  // A connection of its own, outside the pool: a waiting listener must never
  // take a connection that requests need.
  auto conn = PgConn::Connect(pool->Config().params, pg::kConnectTimeout, false);
  if (!conn) return Fail(conn.error());
  PgConn& c = **conn;
  // Notifications on the pelk channel reach this connection only after LISTEN succeeds.
  if (auto r = c.Exec(ctx, "LISTEN pelk"); !r) return Fail(r.error());
  listening_ = true;
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err());
    pollfd pfd{PQsocket(c.Raw()), POLLIN, 0};
    // A timeout or EINTR still falls through to PQconsumeInput, which simply reads nothing new.
    if (poll(&pfd, 1, static_cast<int>(kListenPollSlice.count())) < 0 && errno != EINTR) {
      return Fail("poll on listener connection failed");
    }
    if (PQconsumeInput(c.Raw()) == 0 || PQstatus(c.Raw()) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(c.Raw());
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      return Fail(msg.empty() ? "server connection lost" : msg);
    }
    while (PGnotify* n = PQnotifies(c.Raw())) {
      // Only the payload "reload" starts a reload; notifications with any other payload are
      // consumed and ignored.
      bool reload = std::string_view(n->extra) == "reload";
      // The notification is freed before any reload, so an early return does not leak it.
      PQfreemem(n);
      if (reload) {
        if (auto s = reloadCounted(ctx); !s) return s;
      }
    }
  }
}

std::optional<PoolStats> PostgresDB::GetPoolStats() const {
  pg::Pool::Stat st = pool->Stats();
  // PoolStats takes total first, unlike Pool::Stat.
  return PoolStats{st.total, st.acquired, st.idle, st.waits};
}

CatalogueStats PostgresDB::GetCatalogueStats() const { return reloads_.Get(); }

Status PostgresDB::Ping(const Context& ctx) {
  // A full round trip through a pooled connection, so Ping reports both a pool that gave no
  // connection in time and server errors.
  auto conn = pool->Acquire(ctx);
  if (!conn) return Fail(conn.error());
  if (auto r = (*conn)->Exec(ctx, "SELECT 1"); !r) return Fail(r.error());
  return Ok();
}

}  // namespace pelk::db
