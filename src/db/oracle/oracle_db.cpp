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
// between the service and the routines, and the slots through which a
// function's LOB result reaches SQL, where it is read in pieces whatever its
// size (a PL/SQL bind holds at most 32 767 bytes).  Its state lives as long
// as the database session.  The shape line names this version: start-up
// replaces the package only when the line is missing or the package does not
// compile, never while it serves other sessions in the expected shape.
constexpr const char* kShape = "pelk session store, shape 2";
constexpr const char* kVariablesHead = R"(CREATE OR REPLACE PACKAGE PELK_VARIABLES AS
  -- pelk session store, shape 2
  TYPE config_record IS RECORD (key_name CLOB, value_name CLOB);
  TYPE config_table IS TABLE OF config_record INDEX BY PLS_INTEGER;
  g_config config_table;
  g_clob CLOB;
  g_blob BLOB;
  PROCEDURE SET_CONFIG(p_key CLOB, p_value CLOB);
  FUNCTION GET_CONFIG(p_key CLOB) RETURN CLOB;
  FUNCTION TAKE_CLOB RETURN CLOB;
  FUNCTION TAKE_BLOB RETURN BLOB;
END PELK_VARIABLES;)";

// Keys are compared with DBMS_LOB.COMPARE, which any CLOB takes; new keys
// go in as whole records after the last index.  TAKE_ empties its slot, so
// that a large result is not kept in the session after its request.
constexpr const char* kVariablesBody = R"(CREATE OR REPLACE PACKAGE BODY PELK_VARIABLES AS
  -- pelk session store, shape 2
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

  FUNCTION TAKE_CLOB RETURN CLOB IS
    r CLOB := g_clob;
  BEGIN
    g_clob := NULL;
    RETURN r;
  END TAKE_CLOB;

  FUNCTION TAKE_BLOB RETURN BLOB IS
    r BLOB := g_blob;
  BEGIN
    g_blob := NULL;
    RETURN r;
  END TAKE_BLOB;
END PELK_VARIABLES;)";

// The package's parts with their state and whether they carry the shape line.
constexpr const char* kVariablesState = R"(SELECT o.OBJECT_TYPE, o.STATUS,
  (SELECT COUNT(*) FROM USER_SOURCE s WHERE s.NAME = o.OBJECT_NAME AND s.TYPE = o.OBJECT_TYPE
    AND INSTR(s.TEXT, :1) > 0) AS shaped
FROM USER_OBJECTS o
WHERE o.OBJECT_NAME = 'PELK_VARIABLES' AND o.OBJECT_TYPE IN ('PACKAGE', 'PACKAGE BODY'))";

// The file table's columns, in order, with its kind.
constexpr const char* kFilesShape = R"(SELECT c.COLUMN_NAME, c.DATA_TYPE, t.TEMPORARY, t.DURATION
FROM USER_TABLES t JOIN USER_TAB_COLUMNS c ON c.TABLE_NAME = t.TABLE_NAME
WHERE t.TABLE_NAME = 'PELK_FILES'
ORDER BY c.COLUMN_ID)";
constexpr const char* kFilesColumns =
    "NAME VARCHAR2, FILE_NAME VARCHAR2, FILE_MIME VARCHAR2, FILE_CONTENT BLOB, temporary for a transaction";

constexpr const char* kCreateFiles =
    "CREATE GLOBAL TEMPORARY TABLE PELK_FILES (name VARCHAR2(2048), file_name VARCHAR2(2048), file_mime "
    "VARCHAR2(2048), file_content BLOB) ON COMMIT DELETE ROWS";

// ORA-00955: another session created the object first.
constexpr int64_t kNameInUse = 955;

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
  // TLS is the listener's TCPS protocol; the certificates trusted come from
  // the wallet that sqlnet.ora names.  Over TCP, Oracle's own network
  // encryption is negotiated as sqlnet.ora on both sides says.
  const std::string mode = upper(ds.Encrypt);
  const bool tls = mode == "REQUIRE" || mode == "STRICT";
  std::string dbq = fmt::format("{}//{}:{}/{}", tls ? "tcps:" : "", host, ds.Port, ds.DbName);
  if (mode == "STRICT") dbq += "?ssl_server_dn_match=on";
  return odbc::ConnectionString(driverName(ds), {{"DBQ", dbq}, {"UID", ds.Login}, {"PWD", ds.Password}});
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

namespace {

// Which parts of PELK_VARIABLES, its head (the declarations) and its body,
// are compiled and in this version's shape.
Result<std::pair<bool, bool>> variablesState(const Context& ctx, odbc::Conn& conn) {
  bool head = false, body = false;
  Status read =
      odbc::forEachRow(ctx, conn, kVariablesState, {odbc::Bind::Named(":1", kShape)}, [&](const RowSet& row) -> Status {
        bool ok = true;
        const std::string type = cellText(row.Column(0), ok);
        const std::string status = cellText(row.Column(1), ok);
        const int64_t shaped = cellInt(row.Column(2), ok);
        if (!ok) return Fail("package state row cannot be read");
        const bool good = status == "VALID" && shaped > 0;
        (type == "PACKAGE" ? head : body) = good;
        return Ok();
      });
  if (!read) return Fail(read.error());
  return std::pair{head, body};
}

// The file table's shape as kFilesColumns writes it, or "" when it is missing.
Result<std::string> filesShape(const Context& ctx, odbc::Conn& conn) {
  std::string columns, kind;
  Status read = odbc::forEachRow(ctx, conn, kFilesShape, {}, [&](const RowSet& row) -> Status {
    bool ok = true;
    const std::string name = cellText(row.Column(0), ok);
    const std::string type = cellText(row.Column(1), ok);
    if (!ok) return Fail("file table row cannot be read");
    bool any = true;
    const std::string temporary = cellText(row.Column(2), any);
    const std::string duration = cellText(row.Column(3), any);
    columns += name + " " + type + ", ";
    kind = temporary == "Y" && duration == "SYS$TRANSACTION" ? "temporary for a transaction" : "not so temporary";
    return Ok();
  });
  if (!read) return Fail(read.error());
  return columns.empty() ? std::string() : columns + kind;
}

}  // namespace

Status OracleDB::createObjects(const Context& ctx) {
  auto failed = [](const Error& e) {
    return Fail(misc::internalError("PELK025", "Error create package for temp variables", e));
  };
  Result<odbc::ConnPool::Lease> lease = pool_->Acquire(ctx);
  if (!lease) return failed(lease.error());
  odbc::Conn& conn = **lease;
  auto exec = [&](const char* sql) -> Status {
    if (Result<odbc::ExecResult> r = conn.Exec(ctx, sql, {}); !r) return Fail(r.error());
    return Ok();
  };

  // Replacing a package that other sessions use makes them wait for it and
  // lose their package state: done only when it is missing or of an older shape.
  Result<std::pair<bool, bool>> state = variablesState(ctx, conn);
  if (!state) return failed(state.error());
  const auto [head, body] = *state;
  if (!head) {
    if (Status st = exec(kVariablesHead); !st) return failed(st.error());
  }
  if (!head || !body) {
    if (Status st = exec(kVariablesBody); !st) return failed(st.error());
  }

  // The file table is never dropped: other sessions may hold rows in it.
  Result<std::string> shape = filesShape(ctx, conn);
  if (!shape) return failed(shape.error());
  if (shape->empty()) {
    if (Status st = exec(kCreateFiles); !st) {
      const misc::DatabaseError* d = st.error().Find<misc::DatabaseError>();
      if (d == nullptr || d->Number != kNameInUse) return failed(st.error());
      shape = filesShape(ctx, conn);
      if (!shape) return failed(shape.error());
    } else {
      shape = std::string(kFilesColumns);
    }
  }
  if (*shape != kFilesColumns) {
    return failed(Error(fmt::format("PELK_FILES exists as {} where {} is expected: rename or drop it while no "
                                    "session uses it",
                                    shape->empty() ? std::string("another kind of object") : json::Quote(*shape),
                                    json::Quote(kFilesColumns))));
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
  columnTypes_.clear();
  return Ok();
}

Status OracleDB::Ping(const Context& ctx) { return odbc::ping(ctx, *pool_); }

}  // namespace pelk::db
