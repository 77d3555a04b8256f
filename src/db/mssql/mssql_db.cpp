// The SQL Server adapter: creation, catalogue, reload and DML.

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

constexpr const char* kVersionQuery = "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(50))";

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

constexpr const char* kNoReturning = "returning data is not supported for this datasource type";

// Each value of a DML statement fills its "@pN" placeholder.
std::vector<odbc::Bind> dmlBinds(const Statement& st) {
  std::vector<odbc::Bind> binds;
  binds.reserve(st.Args.size());
  for (size_t i = 0; i < st.Args.size(); ++i)
    binds.push_back(odbc::Bind::Named(fmt::format("@p{}", i + 1), st.Args[i]));
  return binds;
}

// Whether a validation function's answer allows the operation: true, 1, or
// a text that reads "1", "Y", "YES" or "TRUE" once trimmed and upper-cased.
bool allows(const Value& v) {
  if (v.IsBool()) return v.AsBool();
  Result<std::optional<std::string>> text = odbc::textOf(v);
  if (!text || !*text) return false;
  const std::string& raw = **text;
  size_t b = 0, e = raw.size();
  while (b < e && std::isspace(static_cast<unsigned char>(raw[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(raw[e - 1]))) --e;
  std::string t = raw.substr(b, e - b);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t == "1" || t == "Y" || t == "YES" || t == "TRUE";
}

}  // namespace

Result<std::string> mssqlConnectionString(const config::Datasource& ds) {
  auto it = ds.RuntimeOptions.find(kMssqlDriverOption);
  std::string driver = it != ds.RuntimeOptions.end() && !it->second.empty() ? it->second : kMssqlDefaultDriver;
  std::string lower = driver;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const odbc::Braces braces = lower == "freetds" ? odbc::Braces::kFreeTDS : odbc::Braces::kDoubled;
  return odbc::ConnectionString(driver,
                                {{"SERVER", ds.Host},
                                 {"PORT", std::to_string(ds.Port)},
                                 {"DATABASE", ds.DbName},
                                 {"UID", ds.Login},
                                 {"PWD", ds.Password},
                                 {"Encryption", "off"}},
                                braces);
}

int64_t readMssqlVersion(odbc::ConnPool& pool) {
  auto read = [&]() -> Result<int64_t> {
    Result<odbc::ConnPool::Lease> lease = pool.Acquire(Context::Background());
    if (!lease) return Fail(lease.error());
    auto row = odbc::queryRow(Context::Background(), **lease, kVersionQuery, {});
    if (!row) return Fail(row.error());
    if (!*row || (*row)->empty()) return Fail("no version");
    Result<std::optional<std::string>> text = odbc::textOf((**row)[0]);
    if (!text || !*text) return Fail("no version");
    const std::string& s = **text;
    int64_t major = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), major);
    if (ec != std::errc() || (end != s.data() + s.size() && *end != '.')) return Fail("version is not a number");
    return major;
  };
  Result<int64_t> version = read();
  if (!version) {
    logger::Debug("error get SQL server version:", {{"error", "can't get version of SQL Server"}});
    return 0;
  }
  return *version;
}

std::shared_ptr<MssqlDB> NewMssqlDB(std::unique_ptr<odbc::ConnPool> pool, const config::Datasource& ds) {
  const int64_t version = readMssqlVersion(*pool);
  return std::make_shared<MssqlDB>(ds, std::move(pool), version);
}

Result<DBPtr> OpenMssqlDB(const config::Datasource& ds, const PoolSettings& settings) {
  Result<std::string> conn = mssqlConnectionString(ds);
  if (!conn) return Fail(conn.error());
  odbc::Options options;
  options.connection_string = std::move(*conn);
  Result<std::unique_ptr<odbc::ConnPool>> pool = odbc::initPool(settings, odbc::Opener(std::move(options)));
  if (!pool) return Fail(pool.error());
  return DBPtr(NewMssqlDB(std::move(*pool), ds));
}

MssqlDB::MssqlDB(config::Datasource ds, std::unique_ptr<odbc::ConnPool> pool, int64_t version)
    : ds_(std::move(ds)), names_(TableNames::Folding("mssql", "dbo"), ds_.DmlValidation), pool_(std::move(pool)),
      version_(version) {}

Result<std::optional<std::string>> MssqlDB::ResolveTable(const Context& ctx, const std::string& name) {
  return names_.Resolve(ctx, name);
}

MssqlDB::~MssqlDB() {
  timer_.Stop();
  pool_->Close();
}

Status MssqlDB::Close() {
  timer_.Stop();
  pool_->Close();
  return Ok();
}

Result<std::vector<RoutinePtr>> MssqlDB::GetProceduresByName(const std::string& name) const {
  auto found = routineCache_.Get(name);
  if (found == nullptr || found->empty()) return Fail(misc::ErrRoutineNotFound(name));
  return *found;
}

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
    if (owner == by_id.end()) return Ok();  // a routine created between the two queries
    Parameter p;
    p.Name = std::move(**name);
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

Status MssqlDB::fillCache(const Context& ctx) {
  Result<std::vector<Routine>> routines = GetRoutines(ctx, ds_.ParsingSchema);
  if (!routines) {
    return Fail(
        Error::Wrap(fmt::format("get routines for schema {}", json::Quote(ds_.ParsingSchema)), routines.error()));
  }
  return fillRoutineCache(ctx, std::move(*routines), routineCache_);
}

void MssqlDB::PrintProceduresList() {
  std::printf("\n[ %s ]  ", ds_.Name.c_str());
  PrintProceduresAndFunctions(routineCache_.GetAll());
  std::fflush(stdout);
}

Status MssqlDB::InitCache(const Context& ctx) {
  if (Status st = fillCache(ctx); !st) return st;
  if (config::Global().app.Debug) PrintProceduresList();
  timer_.Start(*this, ctx, ds_.ReloadCacheInterval);
  return Ok();
}

Status MssqlDB::ReloadCache(const Context& ctx) {
  if (Status st = reloads_.Count(fillCache(ctx)); !st) {
    return Fail(misc::internalError("PELK014", "Error reload cache", st.error()));
  }
  return Ok();
}

Status MssqlDB::Ping(const Context& ctx) { return odbc::ping(ctx, *pool_); }

Result<std::function<Status(odbc::Conn&)>> MssqlDB::validation(const Context& ctx, const std::string& table,
                                                               const char* operation) const {
  // The function follows the table under any spelling of its name.
  auto routine = names_.ValidatorFor(ctx, table);
  if (!routine) return Fail(routine.error());
  if (routine->empty()) return nullptr;
  // The function's name comes from the configuration; the operation is bound.
  return [&ctx, &table, operation, sql = fmt::format("SELECT {}(?)", *routine)](odbc::Conn& conn) -> Status {
    auto row = odbc::queryRow(ctx, conn, sql, {odbc::Bind::In(operation)});
    if (!row) return Fail(misc::internalError("PELK024", "Error execute validation procedure", row.error()));
    if (*row && !(*row)->empty() && allows((**row)[0])) return Ok();
    return Fail(misc::badRequestError(
        "PELK016", "Error in routine", "",
        Error(fmt::format("DML operation {} on table {} is not allowed", operation, json::Quote(table)))));
  };
}

Result<std::function<Status(odbc::Conn&)>> MssqlDB::beforeDml(const Context& ctx, const Statement& st,
                                                              const char* operation) const {
  auto validate = validation(ctx, st.Table, operation);
  if (!validate) return Fail(validate.error());
  const Pair* claims = ClaimsPair(st.HeaderPairs);
  if (claims == nullptr) return std::move(*validate);
  return [this, &ctx, claims, validate = std::move(*validate)](odbc::Conn& conn) -> Status {
    if (Status s = mssql::storePairs(ctx, conn, {*claims}, version_); !s) return s;
    return validate ? validate(conn) : Ok();
  };
}

Status MssqlDB::SelectQuery(const Context& ctx, const Statement& st) {
  std::vector<odbc::Bind> binds = dmlBinds(st);
  auto before = beforeDml(ctx, st, "SELECT");
  if (!before) return Fail(before.error());
  if (!*before) return odbc::selectQuery(ctx, *pool_, st.Query, binds, *st.Writer);
  return odbc::inTransaction(ctx, *pool_, [&](odbc::Conn& conn) -> Status {
    if (Status v = (*before)(conn); !v) return v;
    return odbc::streamQuery(ctx, conn, st.Query, binds, *st.Writer);
  });
}

Result<int64_t> MssqlDB::changeQuery(const Context& ctx, const Statement& st, const char* operation) {
  if (!st.ReturnMode.empty()) return Fail(kNoReturning);
  auto before = beforeDml(ctx, st, operation);
  if (!before) return Fail(before.error());
  return odbc::execTransaction(ctx, *pool_, st.Query, dmlBinds(st), true, std::move(*before));
}

Result<int64_t> MssqlDB::InsertQuery(const Context& ctx, const Statement& st) { return changeQuery(ctx, st, "INSERT"); }

Result<int64_t> MssqlDB::UpdateQuery(const Context& ctx, const Statement& st) { return changeQuery(ctx, st, "UPDATE"); }

Result<int64_t> MssqlDB::DeleteQuery(const Context& ctx, const Statement& st) { return changeQuery(ctx, st, "DELETE"); }

}  // namespace pelk::db
