// Shared set-up of the Oracle adapter tests: the adapter on the scripted
// stand-in of the connection layer, with a small package catalogue.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "db/odbc/generic.h"
#include "db/oracle/oracle_db.h"
#include "misc/errors.h"
#include "odbc_standin/print_value.h"
#include "odbc_standin/public_error.h"
#include "odbc_standin/standin.h"

namespace pelk::db::oracle_testing {

using odbc::DriverError;
using odbc::standin::Reply;
using odbc::standin::Script;
using testing::causeOf;
using testing::codeOf;

// How the catalogue statements begin.
inline const std::string kCountSql = "SELECT COUNT(*) FROM USER_OBJECTS";
inline const std::string kRoutinesSql = "SELECT up.object_name, up.procedure_name,";
inline const std::string kArgumentsSql = "SELECT SUBPROGRAM_ID, ARGUMENT_NAME,";

// An Oracle error as the driver reports it.
inline Error oraError(int64_t number, const std::string& text) {
  return DriverError("execute", "HY000", number, fmt::format("[Oracle][ODBC][Ora]ORA-{:05}: {}", number, text));
}

// The package API:
//   1 PROCEDURE P(A NUMBER, B NUMBER DEFAULT 1)
//   2 PROCEDURE P(A VARCHAR2, C DATE)           (an overload)
//   3 FUNCTION  F(A NUMBER, B NUMBER DEFAULT 0, C VARCHAR2 DEFAULT 'x') RETURN NUMBER
//   4 PROCEDURE OUTP(A NUMBER, R OUT NUMBER)
//   5 PROCEDURE INOUTP(R IN OUT NUMBER)
// Rows come as the driver delivers NUMBER columns: exact decimal texts.
inline Reply routineRows() {
  auto row = [](const char* name, const char* type, Value ret, int id) {
    return std::vector<Value>{Value("API"), Value(name), Value(type), std::move(ret),
                              Value(Decimal{std::to_string(id)})};
  };
  return Reply::Rows(
      {"OBJECT_NAME", "PROCEDURE_NAME", "ROUTINE_TYPE", "RETURN_TYPE", "SUBPROGRAM_ID"},
      {"VARCHAR2", "VARCHAR2", "VARCHAR2", "VARCHAR2", "NUMBER"},
      {row("P", "PROCEDURE", Value(), 1), row("P", "PROCEDURE", Value(), 2), row("F", "FUNCTION", Value("NUMBER"), 3),
       row("OUTP", "PROCEDURE", Value(), 4), row("INOUTP", "PROCEDURE", Value(), 5)});
}
inline Reply argumentRows() {
  auto row = [](int id, const char* name, const char* type, int pos, const char* io, bool required) {
    return std::vector<Value>{Value(Decimal{std::to_string(id)}),  Value(name), Value(type),
                              Value(Decimal{std::to_string(pos)}), Value(io),   Value(required ? "TRUE" : "FALSE")};
  };
  return Reply::Rows({"SUBPROGRAM_ID", "ARGUMENT_NAME", "DATA_TYPE", "POSITION", "IN_OUT", "REQUIRED"},
                     {"NUMBER", "VARCHAR2", "VARCHAR2", "NUMBER", "VARCHAR2", "CHAR"},
                     {row(3, "C", "VARCHAR2", 3, "IN", false), row(1, "B", "NUMBER", 2, "IN", false),
                      row(1, "A", "NUMBER", 1, "IN", true), row(2, "A", "VARCHAR2", 1, "IN", true),
                      row(2, "C", "DATE", 2, "IN", true), row(3, "A", "NUMBER", 1, "IN", true),
                      row(3, "B", "NUMBER", 2, "IN", false), row(4, "A", "NUMBER", 1, "IN", true),
                      row(4, "R", "NUMBER", 2, "OUT", true), row(5, "R", "NUMBER", 1, "IN/OUT", true)});
}

// Cancels `source` a moment from now, while the caller waits on the database.
inline std::jthread cancelSoon(std::stop_source source) {
  return std::jthread([source]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source.request_stop();
  });
}

inline Pairs requestPairs() {
  return {{"request.method", "POST"}, {"request.path", "/pelk/ora/rpc/p"}, {"request.headers", "{\"X-A\":\"1\"}"}};
}

// The statement that stores requestPairs() and clears the response values
// an earlier request on the session left, as logged.
inline std::string pairsLine() {
  return "exec #1: BEGIN PELK_VARIABLES.SET_CONFIG(:1, :2); PELK_VARIABLES.SET_CONFIG(:3, :4); "
         "PELK_VARIABLES.SET_CONFIG(:5, :6); PELK_VARIABLES.SET_CONFIG('response.headers', NULL); "
         "PELK_VARIABLES.SET_CONFIG('response.status', NULL); END; | :1='request.method', :2='POST', "
         ":3='request.path', :4='/pelk/ora/rpc/p', :5='request.headers', :6='{\"X-A\":\"1\"}'";
}

class OracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds.Name = "ora";
    ds.DbType = "oracle";
    ds.Host = "db.local";
    ds.Port = 1521;
    ds.DbName = "FREEPDB1";
    ds.ParsingSchema = "api";
    ds.DmlEnabled = true;
  }
  void TearDown() override {
    if (db) (void)db->Close();
  }

  void ScriptCatalogue() {
    script->On(kCountSql, Reply::Scalar(Value(Decimal{"1"}), "NUMBER"));
    script->On(kRoutinesSql, routineRows());
    script->On(kArgumentsSql, argumentRows());
  }

  // The adapter on the stand-in (one session, so calls share it), before
  // its catalogue is loaded.
  void Create() {
    PoolSettings s;
    s.max_open = 1;
    s.max_idle = 1;
    auto pool = odbc::initPool(s, script->Opener());
    ASSERT_TRUE(pool) << pool.error().Text();
    db = NewOracleDB(std::move(*pool), ds);
  }

  // Creates the adapter, loads the catalogue and empties the log.
  void Open() {
    ScriptCatalogue();
    Create();
    auto loaded = db->InitCache(Context(stop.get_token()));
    ASSERT_TRUE(loaded) << loaded.error().Text();
    script->TakeLog();
  }

  RpcBody body(const std::string& routine, std::vector<Value> args, std::vector<std::string> pars,
               std::vector<File> files = {}, size_t overload = 0) {
    RpcBody b;
    auto found = db->GetProceduresByName(routine);
    EXPECT_TRUE(found) << routine;
    if (found) b.Routine = found->at(overload);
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
  std::shared_ptr<OracleDB> db;
  std::stop_source stop;
};

}  // namespace pelk::db::oracle_testing
