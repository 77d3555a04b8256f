// The SQL Server adapter: creation, catalogue and reload.

#include "db/mssql/mssql_db.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "db/claims.h"
#include "db/marshal.h"
#include "db/odbc/generic.h"
#include "db/odbc/odbc.h"
#include "db/reload.h"
#include "db/routine.h"
#include "json/json.h"
#include "logger/logger.h"
#include "misc/errors.h"

namespace pelk::db {
namespace {

// Returns the product version as text and the engine edition as an integer; readMssqlServer keeps
// only the version's leading number and the edition as given.
constexpr const char* kServerQuery =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(50)), CAST(SERVERPROPERTY('EngineEdition') AS INT)";

// The procedure through which routines read the uploaded files.  Made once
// at start-up, outside any request: made inside a request's transaction,
// the first calls on a fresh database raced each other to create it.
constexpr const char* kFilesProcedure =
    "IF OBJECT_ID('api.GetUploadedFiles', 'P') IS NULL EXEC('CREATE PROCEDURE api.GetUploadedFiles AS BEGIN SET "
    "NOCOUNT ON; SELECT name, file_name, file_mime, file_content FROM #pelk_files; END;')";
// "There is already an object named ...": another instance made it first.
constexpr int64_t kAlreadyExists = 2714;

// Lists the procedures and the scalar, inline and table-valued functions of the schema bound to
// "?", mapping SQL Server's object types onto "PROCEDURE" and "FUNCTION". A function's return type
// comes from its parameter row with id 0, and the object_id column is what kParamsQuery's rows are
// matched on in GetRoutines.
constexpr const char* kRoutinesQuery = R"(SELECT o.name AS object_name,
  CASE WHEN o.type = 'P' THEN 'PROCEDURE' WHEN o.type IN ('FN', 'IF', 'TF') THEN 'FUNCTION' END AS object_type,
  s.name AS schema_name,
  CASE WHEN o.type IN ('FN', 'IF', 'TF') THEN (SELECT TYPE_NAME(p.user_type_id) FROM sys.parameters p
    WHERE p.object_id = o.object_id AND p.parameter_id = 0 AND p.is_output = 1) ELSE NULL END AS return_type,
  o.object_id, CAST(ep.value AS NVARCHAR(4000)) AS description
FROM sys.objects o
JOIN sys.schemas s ON o.schema_id = s.schema_id
LEFT JOIN sys.extended_properties ep ON ep.class = 1 AND ep.major_id = o.object_id AND ep.minor_id = 0
  AND ep.name = 'MS_Description'
WHERE o.type IN ('P', 'FN', 'IF', 'TF') AND s.name = ?)";

// The parameters of every routine of the schema, told apart by object id,
// so that a same-named object of another schema adds nothing.
constexpr const char* kParamsQuery = R"(SELECT p.object_id, p.name, TYPE_NAME(p.user_type_id) AS type_name,
  p.parameter_id, CASE WHEN p.is_output = 1 THEN 'OUT' ELSE 'IN' END AS in_out, p.has_default_value
FROM sys.parameters p
JOIN sys.objects o ON p.object_id = o.object_id
JOIN sys.schemas s ON o.schema_id = s.schema_id
WHERE o.type IN ('P', 'FN', 'IF', 'TF') AND s.name = ? AND p.name <> '' AND p.parameter_id != 0)";

}  // namespace

// Never fails: any error in reading, from leasing a connection to parsing the version, yields a
// default MssqlServer and only a debug log line, so the datasource still opens.
MssqlServer readMssqlServer(odbc::ConnPool& pool) {
  auto read = [&]() -> Result<MssqlServer> {
    Result<odbc::ConnPool::Lease> lease = pool.Acquire(Context::Background());
    if (!lease) return Fail(lease.error());
    auto row = odbc::queryRow(Context::Background(), **lease, kServerQuery, {});
    if (!row) return Fail(row.error());
    if (!*row || (*row)->empty()) return Fail("no version");
    Result<std::optional<std::string>> text = odbc::textOf((**row)[0]);
    if (!text || !*text) return Fail("no version");
    const std::string& s = **text;
    MssqlServer server;
    // from_chars stops at the first non-digit, which must be "." or the end: "16.0.1000.6" gives
    // 16, "16" gives 16, while "v16" or "16-beta" fails the read.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), server.version);
    if (ec != std::errc() || (end != s.data() + s.size() && *end != '.')) return Fail("version is not a number");
    if ((*row)->size() > 1) {
      // An unreadable edition keeps the default, and a NULL one gives 0, without failing the
      // version already read.
      if (Result<std::optional<int64_t>> edition = odbc::intOf((**row)[1]); edition) server.edition = edition->value_or(0);
    }
    return server;
  };
  Result<MssqlServer> server = read();
  if (!server) {
    logger::Debug("error get SQL server version:", {{"error", "can't get version of SQL Server"}});
    return MssqlServer{};
  }
  return *server;
}

// The server facts are read on a connection of the pool before the pool is moved into the adapter.
std::shared_ptr<MssqlDB> NewMssqlDB(std::unique_ptr<odbc::ConnPool> pool, const config::Datasource& ds) {
  const MssqlServer server = readMssqlServer(*pool);
  return std::make_shared<MssqlDB>(ds, std::move(pool), server);
}

// The FreeTDS section is installed before the pool exists, because FreeTDS reads its configuration
// when a connection is opened. When opening the pool fails, a FreeTDS driver with encrypt "strict"
// gets a hint about TDS 8.0 support wrapped around the error.
Result<DBPtr> OpenMssqlDB(const config::Datasource& ds, const PoolSettings& settings) {
  Result<MssqlConnection> conn = mssqlConnection(ds);
  if (!conn) return Fail(conn.error());
  if (Status st = installFreeTdsSection(*conn); !st) return Fail(st.error());
  odbc::Options options;
  options.connection_string = std::move(conn->connection_string);
  Result<std::unique_ptr<odbc::ConnPool>> pool = odbc::initPool(settings, odbc::Opener(std::move(options)));
  if (!pool) {
    // Picks the driver as driverOf does: the default driver when the option is absent or empty.
    auto it = ds.RuntimeOptions.find(kMssqlDriverOption);
    const bool freetds =
        mssqlDriverKind(it == ds.RuntimeOptions.end() || it->second.empty() ? kMssqlDefaultDriver : it->second) ==
        MssqlDriverKind::kFreeTDS;
    if (freetds && ds.Encrypt == "strict") {
      return Fail(Error::Wrap("encrypt \"strict\" (TDS 8.0) needs FreeTDS 1.4 or later, or Microsoft's ODBC Driver "
                              "18 named in runtimeOptions.odbcDriver",
                              pool.error()));
    }
    return Fail(pool.error());
  }
  return DBPtr(NewMssqlDB(std::move(*pool), ds));
}

// names_ is built from the member ds_, not from the moved-from parameter; it resolves table names
// with "dbo" as the default schema and knows the configured DML validation functions.
MssqlDB::MssqlDB(config::Datasource ds, std::unique_ptr<odbc::ConnPool> pool, MssqlServer server)
    : ds_(std::move(ds)), names_(TableNames::Folding("mssql", "dbo"), ds_.DmlValidation), pool_(std::move(pool)),
      server_(server) {}

Result<std::optional<std::string>> MssqlDB::ResolveTable(const Context& ctx, const std::string& name) {
  return names_.Resolve(ctx, name);
}

// The reload timer, whose reloads use the pool, is stopped before the pool is closed; Close does
// the same.
MssqlDB::~MssqlDB() {
  timer_.Stop();
  pool_->Close();
}

Status MssqlDB::Close() {
  timer_.Stop();
  pool_->Close();
  return Ok();
}

// A name missing from the cache and a name cached with an empty list both give the
// routine-not-found error.
Result<std::vector<RoutinePtr>> MssqlDB::GetProceduresByName(const std::string& name) const {
  auto found = routineCache_.Get(name);
  if (found == nullptr || found->empty()) return Fail(misc::ErrRoutineNotFound(name));
  return *found;
}

// Two queries on one leased connection: the first builds the routines and maps each object_id to
// its index in `routines`, the second appends parameters through that map. A row with a NULL name,
// type, schema or id fails the whole read; a NULL return type, as every procedure has, is kept.
Result<std::vector<Routine>> MssqlDB::GetRoutines(const Context& ctx, const std::string& schema) {
  auto routinesError = [](const Error& e) {
    return Fail(misc::internalError("PELK031", "Error get list of procedures and functions", e));
  };
  auto paramsError = [](const Error& e) {
    return Fail(misc::internalError("PELK004", "Error get params of procedures and functions", e));
  };
  Result<odbc::ConnPool::Lease> lease = pool_->Acquire(ctx);
  if (!lease) return routinesError(lease.error());

  std::vector<Routine> routines;
  std::map<int64_t, size_t> by_id;
  Status read = odbc::forEachRow(ctx, **lease, kRoutinesQuery, {odbc::Bind::In(schema)}, [&](const RowSet& row) {
    auto name = odbc::textOf(row.Column(0));
    auto type = odbc::textOf(row.Column(1));
    auto sch = odbc::textOf(row.Column(2));
    auto ret = odbc::textOf(row.Column(3));
    auto id = odbc::intOf(row.Column(4));
    if (!name || !type || !sch || !ret || !id || !*name || !*type || !*sch || !*id) {
      return Status(Fail("routine row cannot be read"));
    }
    by_id[**id] = routines.size();
    routines.push_back(Routine{std::move(**name), std::move(**type), std::move(**sch), std::move(*ret), {}});
    // The MS_Description property that tools write as the routine's comment.
    if (auto description = odbc::textOf(row.Column(5)); description && *description) {
      routines.back().Description = std::move(**description);
    }
    return Ok();
  });
  if (!read) return routinesError(read.error());
  read = odbc::forEachRow(ctx, **lease, kParamsQuery, {odbc::Bind::In(schema)}, [&](const RowSet& row) {
    auto id = odbc::intOf(row.Column(0));
    auto name = odbc::textOf(row.Column(1));
    auto type = odbc::textOf(row.Column(2));
    auto pos = odbc::intOf(row.Column(3));
    auto inout = odbc::textOf(row.Column(4));
    auto req = odbc::boolOf(row.Column(5));
    if (!id || !name || !type || !pos || !inout || !req || !*id || !*name || !*pos) {
      return Status(Fail("parameter row cannot be read"));
    }
    auto owner = by_id.find(**id);
    // An id absent from by_id is skipped rather than failing, since the two queries are not read
    // in one snapshot.
    if (owner == by_id.end()) return Ok();  // a routine created between the two queries
    Parameter p;
    p.Name = std::move(**name);
    // The catalogue spells parameters as "@x"; stored as "x", they match the names a request
    // gives, and buildCall writes the "@" back for EXEC.
    if (p.Name.starts_with('@')) p.Name.erase(0, 1);
    p.Type = type->value_or("");
    p.Pos = **pos;
    p.InOut = inout->value_or("IN");
    p.Req = req->value_or(false);
    routines[owner->second].Params.push_back(std::move(p));
    return Ok();
  });
  if (!read) return paramsError(read.error());
  return routines;
}

// Only the configured parsing schema is read; the error names that schema, and the routines go to
// fillRoutineCache with routineCache_.
Status MssqlDB::fillCache(const Context& ctx) {
  Result<std::vector<Routine>> routines = GetRoutines(ctx, ds_.ParsingSchema);
  if (!routines) {
    return Fail(
        Error::Wrap(fmt::format("get routines for schema {}", json::Quote(ds_.ParsingSchema)), routines.error()));
  }
  return fillRoutineCache(ctx, std::move(*routines), routineCache_);
}

// Prints the datasource name as a header before its routines and flushes so the list appears at
// once.
void MssqlDB::PrintProceduresList() {
  std::printf("\n[ %s ]  ", ds_.Name.c_str());
  PrintProceduresAndFunctions(routineCache_.GetAll());
  std::fflush(stdout);
}

// Error 2714 counts as success because another instance created the procedure first. Any other
// failure is only logged, so start-up goes on without the procedure.
void MssqlDB::createFilesProcedure(const Context& ctx) {
  Status made = [&]() -> Status {
    Result<odbc::ConnPool::Lease> lease = pool_->Acquire(ctx);
    if (!lease) return Fail(lease.error());
    Result<odbc::ExecResult> r = (*lease)->Exec(ctx, kFilesProcedure, {});
    if (r) return Ok();
    const misc::DatabaseError* d = r.error().Find<misc::DatabaseError>();
    if (d != nullptr && d->Number == kAlreadyExists) return Ok();
    return Fail(r.error());
  }();
  if (!made) {
    // A datasource that serves only DML, or whose routines never read files,
    // works without it.
    Error e = misc::internalError("PELK029", "Error create inner procedure for upload files", made.error());
    logger::Warn("api.GetUploadedFiles is missing and cannot be created: routines that read uploaded files "
                 "through it will fail",
                 {{"datasource", ds_.Name}, {"error", e.Text()}});
  }
}

// Order: a cache that cannot be filled aborts start-up; the files procedure is then created once,
// and only afterwards does the timer begin periodic reloads.
Status MssqlDB::InitCache(const Context& ctx) {
  if (Status st = fillCache(ctx); !st) return st;
  if (config::Global().app.Debug) PrintProceduresList();
  createFilesProcedure(ctx);
  timer_.Start(*this, ctx, ds_.ReloadCacheInterval);
  return Ok();
}

// The outcome of fillCache passes through reloads_.Count, and a failure is returned as PELK014;
// the cache is filled the same way as at start-up.
Status MssqlDB::ReloadCache(const Context& ctx) {
  if (Status st = reloads_.Count(fillCache(ctx)); !st) {
    return Fail(misc::internalError("PELK014", "Error reload cache", st.error()));
  }
  return Ok();
}

// Delegates the health check to the ODBC pool.
Status MssqlDB::Ping(const Context& ctx) { return odbc::ping(ctx, *pool_); }

}  // namespace pelk::db
