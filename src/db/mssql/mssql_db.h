// `MssqlDB`: the DB adapter of a Microsoft SQL Server datasource.
//
// Reaches the server through the generic connection layer (db/odbc) with an
// ODBC driver for SQL Server: FreeTDS's, or the one the runtime option
// "odbcDriver" names (Microsoft's keywords for any driver but FreeTDS).  The
// link is encrypted as the datasource's `encrypt` setting says.  Publishes
// the procedures and functions of one schema; calls procedures with their
// arguments by name and functions by position (DEFAULT for what the request
// leaves out); passes the request's header pairs through the session context
// (SQL Server 2016 and later, and every Azure SQL engine) or the session
// table #session_context, and uploaded files through #pelk_files and the
// procedure api.GetUploadedFiles, created at start-up when missing.  Every
// call and every DML statement stores its own request's pairs and clears
// the response values an earlier call on the same pooled session left.  DML
// runs in transactions, after the table's validation function when one is
// configured; NULLs are written as the literal, which the server types by
// the column; a JSON array inserts row by row in batches within the
// statement's transaction.  Safe to share between threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "db/odbc/conn.h"
#include "db/pool.h"
#include "db/reload.h"
#include "db/table_names.h"

namespace pelk::db {

// The runtime option that names the ODBC driver instead of "FreeTDS".
inline constexpr const char* kMssqlDriverOption = "odbcDriver";
inline constexpr const char* kMssqlDefaultDriver = "FreeTDS";

// Whose keywords a driver reads: FreeTDS's (a name holding "FreeTDS" or
// "libtdsodbc", any case) or, for any other, Microsoft's.
enum class MssqlDriverKind { kFreeTDS, kMicrosoft };
MssqlDriverKind mssqlDriverKind(std::string_view driver);

// How a datasource is reached.
struct MssqlConnection {
  // DRIVER, the server, DATABASE, UID, PWD and the encryption keywords of
  // the driver; values quoted the way the driver reads them.
  std::string connection_string;
  // FreeTDS takes a CA file only from freetds.conf: when the certificate is
  // to be checked, the section (with its "[name]" line) that holds the
  // server, the encryption and the CA file, and that the connection string
  // names with SERVERNAME.  Empty otherwise.
  std::string freetds_section_name;
  std::string freetds_section;
};

// The connection of a datasource, by its `encrypt` setting ("request" when
// empty):
//  - "off": nothing asked for (FreeTDS: Encryption=off; Microsoft's:
//    Encrypt=no, which still encrypts the login where the server can).
//  - "request": the link encrypted, the certificate checked only against a
//    caFile (FreeTDS: Encryption=require, since its "request" encrypts only
//    the login; Microsoft's: Encrypt=yes, TrustServerCertificate=yes).
//  - "require": the link encrypted and the certificate checked against
//    caFile or the system's CAs, unless trustServerCertificate.
//  - "strict": TDS 8.0, TLS before the first byte of TDS (Microsoft's
//    Encrypt=strict; FreeTDS only from version 1.4).
// Fails for a value the driver cannot read (FreeTDS: one holding "};"), a CA
// file that cannot be read, or a caFile with Microsoft's driver, which takes
// its CAs from the system only.
Result<MssqlConnection> mssqlConnection(const config::Datasource& ds);

// Adds the connection's freetds.conf section, if any, to the file this
// process's FreeTDS reads: a private copy (FREETDSCONF points to it) of the
// file it would read otherwise, with the sections after it.  For start-up:
// FreeTDS must not be connecting while the first section goes in.
Status installFreeTdsSection(const MssqlConnection& c);

// What the adapter knows of its server, read once at creation.
struct MssqlServer {
  int64_t version = 0;  // major version; 0 when it could not be read
  int64_t edition = 0;  // SERVERPROPERTY('EngineEdition'); 5 and up are Azure's engines
  // Whether SESSION_CONTEXT serves the header pairs: SQL Server 2016
  // (version 13) and later, and every Azure engine, which reports version 12.
  bool SessionContext() const { return version >= 13 || edition >= 5; }
};

class MssqlDB final : public DB {
 public:
  MssqlDB(config::Datasource ds, std::unique_ptr<odbc::ConnPool> pool, MssqlServer server);
  // Stops the reload timer and closes the pool if Close was not called.
  ~MssqlDB() override;

  RoutineCache* Cache() override { return &routineCache_; }
  // Stops the reload timer and closes the pool.
  Status Close() override;
  bool DmlEnabled() const override { return ds_.DmlEnabled; }
  const std::string& Name() const override { return ds_.Name; }
  std::string Type() const override { return "mssql"; }
  bool NeedUpperCase() const override { return false; }
  std::vector<std::string> GetBlobTypeName() const override { return {"binary", "BINARY", "varbinary", "VARBINARY"}; }
  std::vector<std::string> GetSingleParamTypeNames() const override {
    return {"char",     "CHAR",     "nchar", "NCHAR", "varchar", "VARCHAR",
            "nvarchar", "NVARCHAR", "text",  "TEXT",  "ntext",   "NTEXT"};
  }

  Result<std::vector<RoutinePtr>> GetProceduresByName(const std::string& name) const override;
  // Loads the catalogue (errors unchanged), prints the routine list in debug
  // mode, creates api.GetUploadedFiles when it is missing (a failure is
  // logged as a warning: only routines that read files through it need it)
  // and, with a positive interval, starts the reload timer, which ends when
  // `ctx` is cancelled or at Close.
  Status InitCache(const Context& ctx) override;
  // Catalogue load; "PELK014" on failure, the old catalogue then stays.
  Status ReloadCache(const Context& ctx) override;
  std::optional<PoolStats> GetPoolStats() const override { return pool_->GetStats(); }
  CatalogueStats GetCatalogueStats() const override { return reloads_.Get(); }
  // A pooled session's own ping.
  Status Ping(const Context& ctx) override;
  // The call in one transaction; failures roll back and carry the codes
  // PELK016/PELK032 (refused routine), PELK017 (begin), PELK018/PELK030
  // (header pairs), PELK019/PELK020 (files), PELK005/PELK006 (the
  // routine), PELK021/PELK022 (response values); a failed commit is the
  // driver's error.
  Result<ExecuteRequestResult> ExecuteRequest(const Context& ctx, const Pairs& pairs, const RpcBody& body) override;

  // Each statement first stores the request's header pairs on its session
  // ("PELK018"/"PELK030" when that fails).  A select runs in a transaction
  // only when the table has a validation function ("PELK024" when it fails,
  // "PELK016" when it refuses); the changing statements always do, and
  // refuse a return mode before touching the database.  An insert of
  // several rows runs one INSERT per row, as many per round trip as
  // SQL Server's 2 100 parameters allow, and returns the rows inserted.  A
  // statement with more values than one request can carry is refused
  // ("PELK065") before it is sent.
  Status SelectQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> InsertQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> UpdateQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> DeleteQuery(const Context& ctx, const Statement& st) override;

  // The tables and views of the parsing schema (information_schema) with
  // their columns and MS_Description comments; a table of the connection's
  // default schema is named alone, any other as schema.table.  Errors:
  // "get tables: %w".
  Result<std::vector<TableInfo>> GetTables(const Context& ctx) override;
  // Compared without regard to case, "dbo" for a name without a schema.
  Result<std::optional<std::string>> ResolveTable(const Context& ctx, const std::string& name) override;
  // By mssql::jsonSchemaOf.
  Value JsonSchemaOf(const std::string& type) const override;

  // Prints the datasource header and the routine list to standard output.
  void PrintProceduresList();
  // The functions and procedures of `schema`, parameters in position order.
  // Errors: "PELK031" (routine query), "PELK004" (parameter query).
  Result<std::vector<Routine>> GetRoutines(const Context& ctx, const std::string& schema);
  // The server's major version; 0 when it could not be read.
  int64_t ServerVersion() const { return server_.version; }
  const MssqlServer& Server() const { return server_; }

 private:
  Status fillCache(const Context& ctx);
  void createFilesProcedure(const Context& ctx);
  Result<int64_t> changeQuery(const Context& ctx, const Statement& st, const char* operation);
  // The validation step of `operation` on the statement's table, or nothing
  // when the table has no validation function.
  Result<std::function<Status(odbc::Conn&)>> validation(const Context& ctx, const std::string& table,
                                                const char* operation) const;

  config::Datasource ds_;
  // Resolves by rule, never waiting on the database; shared by const readers.
  mutable TableNames names_;
  std::unique_ptr<odbc::ConnPool> pool_;
  const MssqlServer server_;
  RoutineCache routineCache_;
  ReloadCounter reloads_;
  ReloadTimer timer_;
};

namespace mssql {
// Stores the header pairs in the session (the session context, or the
// #session_context table before version 13) and clears the response values
// an earlier request left; "PELK018" or "PELK030" on failure.
Status storePairs(const Context& ctx, odbc::Conn& conn, const Pairs& pairs, int64_t version);

// The JSON Schema of a value of a SQL Server type name (TYPE_NAME, DATA_TYPE;
// any letter case) as the driver reads it: bit a boolean, integers (int32 up
// to int), real and float, exact numbers as numbers, dates, times and
// timestamps as RFC 3339 instants, uniqueidentifier a uuid, binary types as
// base64 bytes, texts (datetimeoffset among them) as strings, anything else
// as any JSON.
Value jsonSchemaOf(std::string_view type);
}  // namespace mssql

// Reads the server's major version and engine edition (SERVERPROPERTY's
// ProductVersion and EngineEdition); any failure is logged at debug level
// and gives zeros (the session-table form of the header pairs is then used).
MssqlServer readMssqlServer(odbc::ConnPool& pool);

// The adapter on `pool`, with what readMssqlServer found.  Cannot fail.
std::shared_ptr<MssqlDB> NewMssqlDB(std::unique_ptr<odbc::ConnPool> pool, const config::Datasource& ds);

// Opens the pool of the datasource through ODBC (a ping within five seconds)
// and builds the adapter on it.  Fails with mssqlConnection's errors or the
// driver's connect error.
Result<DBPtr> OpenMssqlDB(const config::Datasource& ds, const PoolSettings& settings);

}  // namespace pelk::db
