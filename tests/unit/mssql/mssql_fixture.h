// Shared set-up of the SQL Server adapter tests: the adapter on the scripted
// stand-in of the connection layer, with a small catalogue.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/mssql/mssql_db.h"
#include "db/odbc/generic.h"
#include "misc/errors.h"
#include "odbc_standin/print_value.h"
#include "odbc_standin/public_error.h"
#include "odbc_standin/standin.h"

namespace pelk::db::mssql_testing {

using odbc::DriverError;
using odbc::standin::Reply;
using odbc::standin::Script;
using testing::causeOf;
using testing::codeOf;

inline const std::string kServerSql =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(50)), CAST(SERVERPROPERTY('EngineEdition') AS INT)";
inline const std::string kFilesProcedureSql =
    "IF OBJECT_ID('api.GetUploadedFiles', 'P') IS NULL EXEC('CREATE PROCEDURE api.GetUploadedFiles AS BEGIN SET "
    "NOCOUNT ON; SELECT name, file_name, file_mime, file_content FROM #pelk_files; END;')";

// The server's answer to kServerSql.
inline Reply serverRow(const std::string& version, int64_t edition) {
  return Reply::Rows({"", ""}, {"nvarchar", "int"}, {{Value(version), Value(edition)}});
}
// How the two catalogue queries begin.
inline const std::string kRoutinesSql = "SELECT o.name AS object_name,";
inline const std::string kParamsSql = "SELECT p.object_id, p.name,";

// The catalogue rows of schema "api": procedure p(@x int, @y nvarchar, @z
// int), commented, and function f(@a int, @b int, @c nvarchar) returning int.
inline Reply routineRows() {
  return Reply::Rows({"object_name", "object_type", "schema_name", "return_type", "object_id", "description"},
                     {"sysname", "varchar", "sysname", "sysname", "int", "nvarchar"},
                     {{Value("p"), Value("PROCEDURE"), Value("api"), Value(), Value(101), Value("Moves stock")},
                      {Value("f"), Value("FUNCTION"), Value("api"), Value("int"), Value(102), Value()}});
}
inline Reply paramRows() {
  auto row = [](int id, const char* name, const char* type, int pos, const char* io, bool def) {
    return std::vector<Value>{Value(id), Value(name), Value(type), Value(pos), Value(io), Value(def)};
  };
  return Reply::Rows({"object_id", "name", "type_name", "parameter_id", "in_out", "has_default_value"},
                     {"int", "sysname", "sysname", "int", "varchar", "bit"},
                     {row(101, "@z", "int", 3, "IN", false), row(101, "@x", "int", 1, "IN", false),
                      row(101, "@y", "nvarchar", 2, "OUT", true), row(102, "@a", "int", 1, "IN", false),
                      row(102, "@b", "int", 2, "IN", false), row(102, "@c", "nvarchar", 3, "IN", false)});
}

inline Pairs requestPairs() {
  return {{"request.method", "POST"}, {"request.path", "/pelk/ms/rpc/p"}, {"request.headers", "{\"X-A\":\"1\"}"}};
}

// The session values of requestPairs(), as the session context gets them.
inline const std::string kPairs =
    "exec #1: EXEC sp_set_session_context @key = ?, @value = ?; EXEC sp_set_session_context @key = ?, @value = ?; "
    "EXEC sp_set_session_context @key = ?, @value = ?; "
    "EXEC sp_set_session_context @key = N'response.headers', @value = NULL; "
    "EXEC sp_set_session_context @key = N'response.status', @value = NULL"
    " | 'request.method', 'POST', 'request.path', '/pelk/ms/rpc/p', 'request.headers', '{\"X-A\":\"1\"}'";

class MssqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds.Name = "ms";
    ds.DbType = "mssql";
    ds.Host = "db.local";
    ds.Port = 1433;
    ds.ParsingSchema = "api";
    ds.DmlEnabled = true;
  }
  void TearDown() override {
    if (db) (void)db->Close();
  }

  // Opens the adapter on the stand-in (one session, so calls share it) with
  // the server reporting `version` and `edition` (3: Enterprise), loads the
  // catalogue and empties the log.
  void Open(const std::string& version = "15.0.2000.5", int64_t edition = 3) {
    OpenUnloaded(version, edition);
    auto loaded = db->InitCache(Context(stop.get_token()));
    ASSERT_TRUE(loaded) << loaded.error().Text();
    script->TakeLog();
  }
  // The same before the catalogue is loaded, the log emptied.
  void OpenUnloaded(const std::string& version = "15.0.2000.5", int64_t edition = 3) {
    script->On("SERVERPROPERTY", serverRow(version, edition), 1);
    script->On(kRoutinesSql, routineRows());
    script->On(kParamsSql, paramRows());
    PoolSettings s;
    s.max_open = 1;
    s.max_idle = 1;
    auto pool = odbc::initPool(s, script->Opener());
    ASSERT_TRUE(pool) << pool.error().Text();
    db = NewMssqlDB(std::move(*pool), ds);
    script->TakeLog();
  }

  RpcBody body(const std::string& routine, std::vector<Value> args, std::vector<std::string> pars,
               std::vector<File> files = {}) {
    RpcBody b;
    auto found = db->GetProceduresByName(routine);
    EXPECT_TRUE(found) << routine;
    if (found) b.Routine = found->front();
    b.Args = std::move(args);
    b.Pars = std::move(pars);
    b.Files = std::move(files);
    return b;
  }
  Result<ExecuteRequestResult> call(const RpcBody& b, const Context& ctx = Context::Background()) {
    return db->ExecuteRequest(ctx, requestPairs(), b);
  }

  std::shared_ptr<Script> script = Script::New();
  config::Datasource ds;
  std::shared_ptr<MssqlDB> db;
  std::stop_source stop;
};

}  // namespace pelk::db::mssql_testing
