/*
 * Builds the database adapter for a configured datasource, chosen by its lower-cased type name.
 * SQLite, SQL Server and Oracle get the generic settings from poolSettings; PostgreSQL, Firebird
 * and YDB are built from the datasource alone.
 */
#include "db/init.h"

#include <fmt/format.h>

#include "db/firebird/firebird_db.h"
#include "db/mssql/mssql_db.h"
#include "db/oracle/oracle_db.h"
#include "db/postgres.h"
#include "db/sqlite/sqlite_db.h"
#include "db/ydb/ydb_db.h"

namespace pelk::db {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

PoolSettings poolSettings(const config::Datasource& ds) {
  PoolSettings s;
  s.max_open = ds.MaxCons;
  s.max_idle = ds.MinCons;
  // The lifetime and idle limits are fixed here; only the connection counts and the acquire
  // timeout come from the datasource.
  s.max_lifetime = std::chrono::minutes(10);
  s.max_idle_time = std::chrono::minutes(90);
  s.acquire_timeout = std::chrono::seconds(ds.PoolTimeout);
  return s;
}

Result<DBPtr> InitDB(const config::Datasource& ds) {
  const std::string kind = Lower(ds.DbType);
  // Kinds served through the generic pool name their driver first.
  if (kind == "sqlite" || kind == "mssql" || kind == "oracle") {
    // Only the driver's presence is checked, and its name is not used here. A failure is returned
    // unchanged.
    if (Result<std::string> driver = ds.GetDriverName(); !driver) return Fail(driver.error());
  }
  if (kind == "sqlite") {
    Result<std::shared_ptr<SQLiteDB>> db = SQLiteDB::New(ds, poolSettings(ds));
    if (!db) return Fail(db.error());
    return DBPtr(std::move(*db));
  }
  if (kind == "postgresql") return NewPostgresDB(ds);
  if (kind == "mssql") return OpenMssqlDB(ds, poolSettings(ds));
  if (kind == "oracle") return OpenOracleDB(ds, poolSettings(ds));
  if (kind == "firebird") return NewFirebirdDB(ds);
  if (kind == "ydb") {
    // The YDB client of this build (ydb::OpenDriver) stands behind the adapter.
    Result<std::shared_ptr<YaDB>> db = YaDB::New(ds, ydb::OpenDriver);
    if (!db) return Fail(db.error());
    return DBPtr(std::move(*db));
  }
  // The message shows dbType as configured, not lower-cased.
  return Fail(fmt::format("no adapter for datasource type {}", ds.DbType));
}

}  // namespace pelk::db
