// The Oracle adapter: creation, the session objects, catalogue and reload.

#include "db/oracle/oracle_db.h"

#include <cctype>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "db/odbc/generic.h"
#include "db/odbc/odbc.h"
#include "db/routine.h"
#include "json/json.h"
#include "misc/errors.h"

namespace pelk::db {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The key/value store of the session through which header pairs travel
// between the service and the routines.  Its state lives as long as the
// database session.
constexpr const char* kVariablesSpec = R"(CREATE OR REPLACE PACKAGE PELK_VARIABLES AS
  TYPE config_record IS RECORD (key_name CLOB, value_name CLOB);
  TYPE config_table IS TABLE OF config_record INDEX BY PLS_INTEGER;
  g_config config_table;
  PROCEDURE SET_CONFIG(p_key CLOB, p_value CLOB);
  FUNCTION GET_CONFIG(p_key CLOB) RETURN CLOB;
END PELK_VARIABLES;)";

// Keys are compared with DBMS_LOB.COMPARE, which any CLOB takes; new keys
// go in as whole records after the last index.
constexpr const char* kVariablesBody = R"(CREATE OR REPLACE PACKAGE BODY PELK_VARIABLES AS
  PROCEDURE SET_CONFIG(p_key CLOB, p_value CLOB) IS
    i PLS_INTEGER := g_config.FIRST;
    r config_record;
  BEGIN
    WHILE i IS NOT NULL LOOP
      IF DBMS_LOB.COMPARE(g_config(i).key_name, p_key) = 0 THEN
        g_config(i).value_name := p_value;
        RETURN;
      END IF;
      i := g_config.NEXT(i);
    END LOOP;
    r.key_name := p_key;
    r.value_name := p_value;
    g_config(g_config.COUNT + 1) := r;
  END SET_CONFIG;

  FUNCTION GET_CONFIG(p_key CLOB) RETURN CLOB IS
    i PLS_INTEGER := g_config.FIRST;
  BEGIN
    WHILE i IS NOT NULL LOOP
      IF DBMS_LOB.COMPARE(g_config(i).key_name, p_key) = 0 THEN
        RETURN g_config(i).value_name;
      END IF;
      i := g_config.NEXT(i);
    END LOOP;
    RETURN NULL;
  END GET_CONFIG;
END PELK_VARIABLES;)";

// ORA-00942: the table does not exist yet.
constexpr const char* kDropFiles =
    "BEGIN EXECUTE IMMEDIATE 'DROP TABLE PELK_FILES'; EXCEPTION WHEN OTHERS THEN IF SQLCODE != -942 THEN RAISE; "
    "END IF; END;";

constexpr const char* kCreateFiles =
    "BEGIN EXECUTE IMMEDIATE 'CREATE GLOBAL TEMPORARY TABLE PELK_FILES (name VARCHAR2(2048), file_name "
    "VARCHAR2(2048), file_mime VARCHAR2(2048), file_content BLOB) ON COMMIT DELETE ROWS'; END;";

constexpr const char* kPackageCount =
    "SELECT COUNT(*) FROM USER_OBJECTS WHERE OBJECT_TYPE = 'PACKAGE' AND OBJECT_NAME = :1";

// Subprograms of the package; a function is the one with a return value
// (the argument at position 0).  Overloads share a name and differ by
// SUBPROGRAM_ID.
constexpr const char* kRoutinesQuery = R"(SELECT up.object_name, up.procedure_name,
  CASE WHEN ua.position = 0 THEN 'FUNCTION' ELSE 'PROCEDURE' END AS routine_type,
  ua.data_type AS return_type, up.subprogram_id
FROM user_procedures up
LEFT JOIN user_arguments ua ON ua.object_id = up.object_id AND ua.subprogram_id = up.subprogram_id
  AND ua.position = 0 AND ua.data_level = 0
WHERE up.object_type = 'PACKAGE' AND up.object_name = :1 AND up.procedure_name IS NOT NULL
ORDER BY up.subprogram_id)";

// The arguments of every subprogram of the package, told apart by
// SUBPROGRAM_ID so that each overload gets only its own.  Level 0 only:
// deeper rows are the fields of record arguments, not arguments.  An
// argument without a default must be named in a call.
constexpr const char* kArgumentsQuery = R"(SELECT SUBPROGRAM_ID, ARGUMENT_NAME, DATA_TYPE, POSITION, IN_OUT,
  CASE WHEN DEFAULTED = 'N' THEN 'TRUE' ELSE 'FALSE' END AS required
FROM USER_ARGUMENTS
WHERE PACKAGE_NAME = :1 AND ARGUMENT_NAME IS NOT NULL AND DATA_LEVEL = 0)";

// The text of a catalogue cell; `ok` turns false when it has none.
std::string cellText(const Value& v, bool& ok) {
  Result<std::optional<std::string>> t = odbc::textOf(v);
  if (!t || !*t) {
    ok = false;
    return {};
  }
  return std::move(**t);
}

// The ODBC driver the datasource names, or Oracle's default.
std::string driverName(const config::Datasource& ds) {
  auto it = ds.RuntimeOptions.find(kOracleDriverOption);
  return it != ds.RuntimeOptions.end() && !it->second.empty() ? it->second : kOracleDefaultDriver;
}

int64_t cellInt(const Value& v, bool& ok) {
  Result<std::optional<int64_t>> i = odbc::intOf(v);
  if (!i || !*i) {
    ok = false;
    return 0;
  }
  return **i;
}

}  // namespace

Result<std::string> oracleConnectionString(const config::Datasource& ds) {
  // An IPv6 address stands in brackets in the easy connect form.
  const std::string host = ds.Host.find(':') != std::string::npos ? "[" + ds.Host + "]" : ds.Host;
  return odbc::ConnectionString(
      driverName(ds),
      {{"DBQ", fmt::format("//{}:{}/{}", host, ds.Port, ds.DbName)}, {"UID", ds.Login}, {"PWD", ds.Password}});
}

std::shared_ptr<OracleDB> NewOracleDB(std::unique_ptr<odbc::ConnPool> pool, const config::Datasource& ds) {
  return std::make_shared<OracleDB>(ds, std::move(pool));
}

Result<DBPtr> OpenOracleDB(const config::Datasource& ds, const PoolSettings& settings) {
  Result<std::string> conn = oracleConnectionString(ds);
  if (!conn) return Fail(conn.error());
  odbc::Options options;
  options.connection_string = std::move(*conn);
  options.ping = "SELECT 1 FROM DUAL";
  Result<std::unique_ptr<odbc::ConnPool>> pool = odbc::initPool(settings, odbc::Opener(std::move(options)));
  if (!pool) {
    return Fail(
        Error::Wrap(fmt::format("connect through the ODBC driver {}", json::Quote(driverName(ds))), pool.error()));
  }
  return DBPtr(NewOracleDB(std::move(*pool), ds));
}

OracleDB::OracleDB(config::Datasource ds, std::unique_ptr<odbc::ConnPool> pool)
    : ds_(std::move(ds)), names_(TableNames::Folding("oracle", ds_.Login), ds_.DmlValidation),
      pool_(std::move(pool)) {
  ds_.ParsingSchema = upper(std::move(ds_.ParsingSchema));
}

Result<std::optional<std::string>> OracleDB::ResolveTable(const Context& ctx, const std::string& name) {
  return names_.Resolve(ctx, name);
}

OracleDB::~OracleDB() { (void)Close(); }

Status OracleDB::Close() {
  timer_.Stop();
  pool_->Close();
  return Ok();
}

Result<std::vector<RoutinePtr>> OracleDB::GetProceduresByName(const std::string& name) const {
  auto found = routineCache_.Get(upper(name));
  if (found == nullptr || found->empty()) return Fail(misc::ErrRoutineNotFound(name));
  return *found;
}

Result<std::vector<Routine>> OracleDB::GetRoutines(const Context& ctx) {
  const std::string& package = ds_.ParsingSchema;
  auto routinesError = [](const Error& e) {
    return Fail(misc::internalError("PELK031", "Error get list of procedures and functions", e));
  };
  auto argumentsError = [](const Error& e) {
    return Fail(misc::internalError("PELK004", "Error get params of procedures and functions", e));
  };
  Result<odbc::ConnPool::Lease> lease = pool_->Acquire(ctx);
  if (!lease) return routinesError(lease.error());
  odbc::Conn& conn = **lease;

  auto count = odbc::queryRow(ctx, conn, kPackageCount, {odbc::Bind::Named(":1", package)});
  if (!count) return Fail(misc::ErrPackageNotFound(package, count.error()));
  bool ok = *count && !(*count)->empty();
  if (!ok || cellInt((**count)[0], ok) != 1 || !ok) {
    return routinesError(Error(fmt::format("package {} not found", json::Quote(package))));
  }

  std::vector<Routine> routines;
  std::map<int64_t, size_t> by_subprogram;
  Status read =
      odbc::forEachRow(ctx, conn, kRoutinesQuery, {odbc::Bind::Named(":1", package)}, [&](const RowSet& row) -> Status {
        bool ok = true;
        Routine r;
        r.Schema = cellText(row.Column(0), ok);
        r.Name = cellText(row.Column(1), ok);
        r.Type = cellText(row.Column(2), ok);
        Result<std::optional<std::string>> ret = odbc::textOf(row.Column(3));
        const int64_t id = cellInt(row.Column(4), ok);
        if (!ok || !ret) return Fail("routine row cannot be read");
        r.RetType = std::move(*ret);
        by_subprogram[id] = routines.size();
        routines.push_back(std::move(r));
        return Ok();
      });
  if (!read) return routinesError(read.error());

  read = odbc::forEachRow(ctx, conn, kArgumentsQuery, {odbc::Bind::Named(":1", package)},
                          [&](const RowSet& row) -> Status {
                            bool ok = true;
                            const int64_t id = cellInt(row.Column(0), ok);
                            Parameter p;
                            p.Name = cellText(row.Column(1), ok);
                            Result<std::optional<std::string>> type = odbc::textOf(row.Column(2));
                            p.Pos = cellInt(row.Column(3), ok);
                            p.InOut = cellText(row.Column(4), ok);
                            p.Req = cellText(row.Column(5), ok) == "TRUE";
                            if (!ok || !type) return Fail("argument row cannot be read");
                            p.Type = type->value_or("");
                            // A subprogram added between the two queries is not in the list.
                            if (auto owner = by_subprogram.find(id); owner != by_subprogram.end()) {
                              routines[owner->second].Params.push_back(std::move(p));
                            }
                            return Ok();
                          });
  if (!read) return argumentsError(read.error());
  return routines;
}

Status OracleDB::fillCache(const Context& ctx) {
  Result<std::vector<Routine>> routines = GetRoutines(ctx);
  if (!routines) return Fail(Error::Wrap("get routines", routines.error()));
  return fillRoutineCache(ctx, std::move(*routines), routineCache_);
}

void OracleDB::PrintProceduresList() {
  std::printf("\n[ %s ]  ", ds_.Name.c_str());
  PrintProceduresAndFunctions(routineCache_.GetAll());
  std::fflush(stdout);
}

Status OracleDB::createObjects(const Context& ctx) {
  auto failed = [](const Error& e) {
    return Fail(misc::internalError("PELK025", "Error create package for temp variables", e));
  };
  Result<odbc::ConnPool::Lease> lease = pool_->Acquire(ctx);
  if (!lease) return failed(lease.error());
  for (const char* sql : {kVariablesSpec, kVariablesBody, kDropFiles, kCreateFiles}) {
    if (Result<odbc::ExecResult> r = (*lease)->Exec(ctx, sql, {}); !r) return failed(r.error());
  }
  return Ok();
}

Status OracleDB::InitCache(const Context& ctx) {
  if (Status st = fillCache(ctx); !st) return st;
  if (config::Global().app.Debug) PrintProceduresList();
  if (Status st = createObjects(ctx); !st) return st;
  timer_.Start(*this, ctx, ds_.ReloadCacheInterval);
  return Ok();
}

Status OracleDB::ReloadCache(const Context& ctx) {
  if (Status st = reloads_.Count(fillCache(ctx)); !st) {
    return Fail(misc::internalError("PELK014", "Error reload cache", st.error()));
  }
  std::unique_lock lock(columnsMu_);
  dateColumns_.clear();
  return Ok();
}

Status OracleDB::Ping(const Context& ctx) { return odbc::ping(ctx, *pool_); }

}  // namespace pelk::db
