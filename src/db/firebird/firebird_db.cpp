// The Firebird adapter: creation, catalogue, background tasks, Close.

#include "db/firebird/firebird_db.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "db/init.h"
#include "db/reload.h"
#include "db/routine.h"
#include "logger/logger.h"
#include "misc/errors.h"

namespace pelk::db {

using fb::Conn;

namespace {

// Public routines of one package with their arguments, one row per argument
// (position 0 is a function's return value), and the routine's comment.
// Plain joins on the system tables: every Firebird version since 3 has them.
// Functions have no direction column; both queries keep the same column order.
constexpr const char* kFunctionsQuery = R"(SELECT TRIM(p.RDB$FUNCTION_NAME), a.RDB$ARGUMENT_POSITION,
  TRIM(a.RDB$ARGUMENT_NAME), f.RDB$FIELD_TYPE, CASE WHEN a.RDB$DEFAULT_SOURCE IS NULL THEN 0 ELSE 1 END,
  CAST(NULL AS SMALLINT), p.RDB$DESCRIPTION
FROM RDB$FUNCTIONS p
LEFT JOIN RDB$FUNCTION_ARGUMENTS a
  ON a.RDB$FUNCTION_NAME = p.RDB$FUNCTION_NAME AND a.RDB$PACKAGE_NAME = p.RDB$PACKAGE_NAME
LEFT JOIN RDB$FIELDS f ON a.RDB$FIELD_SOURCE = f.RDB$FIELD_NAME
WHERE p.RDB$PACKAGE_NAME = ? AND COALESCE(p.RDB$PRIVATE_FLAG, 0) = 0
ORDER BY p.RDB$FUNCTION_NAME, a.RDB$ARGUMENT_POSITION)";

constexpr const char* kProceduresQuery = R"(SELECT TRIM(p.RDB$PROCEDURE_NAME), a.RDB$PARAMETER_NUMBER,
  TRIM(a.RDB$PARAMETER_NAME), f.RDB$FIELD_TYPE, CASE WHEN a.RDB$DEFAULT_SOURCE IS NULL THEN 0 ELSE 1 END,
  a.RDB$PARAMETER_TYPE, p.RDB$DESCRIPTION
FROM RDB$PROCEDURES p
LEFT JOIN RDB$PROCEDURE_PARAMETERS a
  ON a.RDB$PROCEDURE_NAME = p.RDB$PROCEDURE_NAME AND a.RDB$PACKAGE_NAME = p.RDB$PACKAGE_NAME
LEFT JOIN RDB$FIELDS f ON a.RDB$FIELD_SOURCE = f.RDB$FIELD_NAME
WHERE p.RDB$PACKAGE_NAME = ? AND COALESCE(p.RDB$PRIVATE_FLAG, 0) = 0
ORDER BY p.RDB$PROCEDURE_NAME, a.RDB$PARAMETER_TYPE, a.RDB$PARAMETER_NUMBER)";

constexpr const char* kFilesTableExists = "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'PELK_FILES'";
constexpr const char* kCreateFilesTable =
    "CREATE GLOBAL TEMPORARY TABLE PELK_FILES (name VARCHAR(255), file_name VARCHAR(255), file_mime VARCHAR(255), "
    "file_content BLOB SUB_TYPE 0) ON COMMIT DELETE ROWS";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Pool sizes: minCons and maxCons when set, else room for every core and a
// few waiting on the server.
PoolSettings firebirdPoolSettings(const config::Datasource& ds) {
  PoolSettings s = poolSettings(ds);
  if (s.max_open <= 0) s.max_open = std::max<int64_t>(4, std::thread::hardware_concurrency());
  if (s.max_idle <= 0) s.max_idle = s.max_open;
  return s;
}

// One catalogue row as read: routine, argument position, name, type code,
// whether it has a default, direction (procedures only), the routine's comment.
struct argRow {
  std::string routine;
  std::optional<int64_t> pos;
  std::string name;
  std::optional<int64_t> type;
  bool has_default = false;
  std::optional<int64_t> direction;
  std::string description;
};

std::optional<int64_t> intCell(const Value& v) {
  if (v.IsInt()) return v.AsInt();
  return std::nullopt;
}

Result<std::vector<argRow>> readArgs(const Context& ctx, Conn& conn, const char* sql, const std::string& package) {
  auto stmt = conn.Prepare(ctx, sql, false);
  if (!stmt) return Fail(misc::internalError("PELK031", "Error get list of procedures and functions", stmt.error()));
  Value pkg(package);
  if (Status s = (*stmt)->Open(ctx, {&pkg}); !s) {
    return Fail(misc::internalError("PELK031", "Error get list of procedures and functions", s.error()));
  }
  fb::fbRows rows(**stmt, ctx, {});
  std::vector<argRow> out;
  for (;;) {
    Result<bool> more = rows.Next();
    if (!more) {
      (*stmt)->CloseCursor();
      return Fail(misc::internalError("PELK004", "Error get params of procedures and functions", more.error()));
    }
    if (!*more) break;
    if (!rows.Column(0).IsString()) {
      (*stmt)->CloseCursor();
      return Fail(misc::internalError("PELK004", "Error get params of procedures and functions",
                                      Error("routine name is not a text")));
    }
    argRow r;
    r.routine = rows.Column(0).AsString();
    r.pos = intCell(rows.Column(1));
    if (rows.Column(2).IsString()) r.name = rows.Column(2).AsString();
    r.type = intCell(rows.Column(3));
    r.has_default = rows.Column(4).IsInt() && rows.Column(4).AsInt() != 0;
    r.direction = intCell(rows.Column(5));
    // A comment is a text BLOB.
    if (rows.Column(6).IsString()) r.description = rows.Column(6).AsString();
    if (rows.Column(6).IsBytes()) r.description = rows.Column(6).AsBytes().data;
    out.push_back(std::move(r));
  }
  (*stmt)->CloseCursor();
  return out;
}

void warnSkipped(const std::string& datasource, const Error& why) {
  const misc::ErrorWrapper* w = misc::FindWrapper(why);
  logger::Warn("routine catalogue entry skipped",
               {{"datasource", datasource}, {"code", w->Code}, {"error", w->Message}});
}

}  // namespace

namespace fb {

namespace {

const std::map<int64_t, std::string>& fieldTypes() {
  static const std::map<int64_t, std::string> kTypes = {
      {7, "SMALLINT"}, {8, "INTEGER"},           {12, "DATE"},      {13, "TIME"},    {14, "CHAR"},    {16, "BIGINT"},
      {23, "BOOLEAN"}, {27, "DOUBLE PRECISION"}, {35, "TIMESTAMP"}, {37, "VARCHAR"}, {40, "CSTRING"}, {45, "BLOB_ID"},
      {261, "BLOB"}};
  return kTypes;
}

}  // namespace

std::string fieldTypeName(int64_t code) {
  auto it = fieldTypes().find(code);
  return it == fieldTypes().end() ? "" : it->second;
}

bool isFieldTypeName(const std::string& name) {
  return std::any_of(fieldTypes().begin(), fieldTypes().end(), [&](const auto& t) { return t.second == name; });
}

}  // namespace fb

Result<std::shared_ptr<FirebirdDB>> FirebirdDB::New(const config::Datasource& ds) {
  Result<fb::connParams> params = fb::parseConnString(ds.GetConnectionString());
  if (!params) return Fail(params.error());
  auto pool = std::make_unique<ConnPool>(
      firebirdPoolSettings(ds),
      [p = std::move(*params)](const Context& ctx) -> Result<std::unique_ptr<Conn>> {
        if (ctx.Done()) return Fail(ctx.Err());
        return Conn::Attach(p);
      },
      [](Conn& c) { return c.Reusable(); });
  Status ping = pool->Ping(Context::Background(), [](Conn& c, const Context&) { return c.Ping(); });
  if (!ping) {
    pool->Close();
    return Fail(ping.error());
  }
  return std::shared_ptr<FirebirdDB>(new FirebirdDB(ds, std::move(pool)));
}

Result<DBPtr> NewFirebirdDB(const config::Datasource& ds) {
  Result<std::shared_ptr<FirebirdDB>> db = FirebirdDB::New(ds);
  if (!db) return Fail(db.error());
  return DBPtr(std::move(*db));
}

FirebirdDB::FirebirdDB(config::Datasource ds_, std::unique_ptr<ConnPool> pool)
    : ds(std::move(ds_)), names_(TableNames::Folding("firebird", ""), ds.DmlValidation), pool_(std::move(pool)) {
  ds.ParsingSchema = upper(ds.ParsingSchema);
}

Result<std::optional<std::string>> FirebirdDB::ResolveTable(const Context& ctx, const std::string& name) {
  return names_.Resolve(ctx, name);
}

FirebirdDB::~FirebirdDB() {
  timer_.Stop();
  pool_->Close();
}

Status FirebirdDB::Close() {
  PoolStats stat = pool_->GetStats();
  logger::Debug("DB stat", {{"Acquired connections", std::to_string(stat.in_use)}});
  logger::Debug("DB stat", {{"Total connections", std::to_string(stat.open)}});
  timer_.Stop();
  pool_->Close();
  return Ok();
}

Result<std::vector<RoutinePtr>> FirebirdDB::GetProceduresByName(const std::string& name) const {
  auto found = routineCache.Get(upper(name));
  if (found == nullptr || found->empty()) return Fail(misc::ErrRoutineNotFound(name));
  return *found;
}

Result<FirebirdDB::ConnPool::Lease> FirebirdDB::begin(const Context& ctx) {
  for (;;) {
    Result<ConnPool::Lease> lease = pool_->Acquire(ctx);
    if (!lease) return Fail(lease.error());
    bool reused = (*lease)->Uses() > 0;
    Status s = (*lease)->Begin();
    if (s) {
      (*lease)->SyncGeneration(generation_.load());
      return lease;
    }
    // The pool does not keep a lost connection; the next one may be fresh.
    if (!reused || !(*lease)->Lost()) return Fail(s.error());
  }
}

Result<std::vector<Routine>> FirebirdDB::GetRoutines(const Context& ctx) {
  Result<ConnPool::Lease> lease = begin(ctx);
  if (!lease) return Fail(misc::internalError("PELK031", "Error get list of procedures and functions", lease.error()));
  Conn& conn = **lease;
  auto functions = readArgs(ctx, conn, kFunctionsQuery, ds.ParsingSchema);
  if (!functions) return Fail(functions.error());
  auto procedures = readArgs(ctx, conn, kProceduresQuery, ds.ParsingSchema);
  if (!procedures) return Fail(procedures.error());
  (void)conn.Rollback();

  std::vector<Routine> out;
  std::map<std::string, bool> skipped;  // functions left out for their return type
  auto add = [&](const argRow& row, const char* type) -> Routine* {
    if (skipped.count(row.routine) != 0) return nullptr;
    if (out.empty() || out.back().Name != row.routine || out.back().Type != type) {
      Routine r;
      r.Name = row.routine;
      r.Type = type;
      r.Schema = ds.ParsingSchema;
      r.Description = row.description;
      out.push_back(std::move(r));
    }
    return &out.back();
  };
  auto param = [&](Routine& r, const argRow& row, const std::string& in_out) {
    std::string type = row.type ? fb::fieldTypeName(*row.type) : "";
    if (type.empty()) {
      warnSkipped(ds.Name, misc::ErrUnknownParamType(r.Name, row.type ? std::to_string(*row.type) : ""));
      return;
    }
    // Firebird fills only input parameters with a default; the other inputs
    // must be named.  An output is never named by a caller.
    r.Params.push_back(Parameter{row.name, type, *row.pos, in_out == "IN" && !row.has_default, false, in_out});
  };
  for (const argRow& row : *functions) {
    Routine* r = add(row, "FUNCTION");
    if (r == nullptr || !row.pos) continue;
    if (*row.pos == 0) {
      std::string type = row.type ? fb::fieldTypeName(*row.type) : "";
      if (type.empty()) {
        warnSkipped(ds.Name, misc::ErrUnknownRetType(r->Name, row.type ? std::to_string(*row.type) : ""));
        skipped[r->Name] = true;
        out.pop_back();
        continue;
      }
      r->RetType = type;
      continue;
    }
    param(*r, row, "IN");
  }
  for (const argRow& row : *procedures) {
    Routine* r = add(row, "PROCEDURE");
    if (r == nullptr || !row.pos) continue;
    if (row.direction != 0 && row.direction != 1) {
      warnSkipped(ds.Name, misc::ErrUnknownParamType(r->Name, fmt::format("direction {}", row.direction.value_or(-1))));
      continue;
    }
    param(*r, row, *row.direction == 0 ? "IN" : "OUT");
  }
  return out;
}

Status FirebirdDB::fillCache(const Context& ctx) {
  auto routines = GetRoutines(ctx);
  if (!routines) return Fail(Error::Wrap("get routines", routines.error()));
  auto fresh = groupRoutines(ctx, std::move(*routines));
  if (!fresh) return Fail(fresh.error());
  ++generation_;
  routineCache.ReplaceAll(std::move(*fresh));
  return Ok();
}

void FirebirdDB::PrintProceduresList() {
  std::printf("\n[ %s ]  ", ds.Name.c_str());
  PrintProceduresAndFunctions(routineCache.GetAll());
  std::fflush(stdout);
}

Status FirebirdDB::createFilesTable(const Context& ctx) {
  auto fail = [](const Error& e) {
    return Fail(misc::internalError("PELK019", "Error create temp table pelk_files", e));
  };
  Result<ConnPool::Lease> lease = begin(ctx);
  if (!lease) return fail(lease.error());
  Conn& conn = **lease;
  std::vector<Value> row;
  auto stmt = conn.Prepare(ctx, kFilesTableExists, false);
  if (!stmt) return fail(stmt.error());
  if (Status s = (*stmt)->Execute(ctx, {}, &row); !s) return fail(s.error());
  if (!row.empty() && row[0].IsInt() && row[0].AsInt() > 0) {
    (void)conn.Rollback();
    return Ok();
  }
  auto create = conn.Prepare(ctx, kCreateFilesTable, false);
  Status made = create ? (*create)->Execute(ctx, {}) : Status(Fail(create.error()));
  if (made) made = conn.Commit();
  if (!made) {
    (void)conn.Rollback();
    // Another gateway may have created it at the same moment.
    if (made.error().Text().find("already exists") != std::string::npos) return Ok();
    return fail(made.error());
  }
  return Ok();
}

Status FirebirdDB::InitCache(const Context& ctx) {
  if (auto s = fillCache(ctx); !s) return s;
  if (config::Global().app.Debug) PrintProceduresList();
  if (auto s = createFilesTable(ctx); !s) return s;
  timer_.Start(*this, ctx, ds.ReloadCacheInterval);
  return Ok();
}

Status FirebirdDB::ReloadCache(const Context& ctx) {
  if (auto s = reloads_.Count(fillCache(ctx)); !s) {
    return Fail(misc::internalError("PELK014", "Error reload cache", s.error()));
  }
  return Ok();
}

Status FirebirdDB::Ping(const Context& ctx) {
  return pool_->Ping(ctx, [](fb::Conn& c, const Context&) { return c.Ping(); });
}

}  // namespace pelk::db
