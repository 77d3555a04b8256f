// Shared set-up of the Firebird adapter tests: a real server named by the
// PELK_FB_* environment variables (scripts/fb-server prints them), objects
// named with a prefix of their own per test, and a row writer that records
// what it is given.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "adapter_testing.h"
#include "config/config.h"
#include "db/firebird/conn.h"
#include "db/firebird/firebird_db.h"
#include "misc/errors.h"

namespace pelk::db::testing {

inline bool haveServer() { return !env("PELK_FB_HOST").empty() && !env("PELK_FB_PORT").empty(); }

inline config::Datasource dataSource(const std::string& package) {
  config::Datasource ds;
  ds.Name = "fbtest";
  ds.DbType = "firebird";
  ds.Host = env("PELK_FB_HOST");
  ds.Port = std::atoll(env("PELK_FB_PORT").c_str());
  ds.Login = env("PELK_FB_USER");
  ds.Password = env("PELK_FB_PASSWORD");
  ds.DbName = env("PELK_FB_DB");
  ds.ParsingSchema = package;
  ds.MinCons = 1;
  ds.MaxCons = 4;
  ds.DmlEnabled = true;
  return ds;
}

inline fb::connParams connParams() {
  auto p = fb::parseConnString(dataSource("").GetConnectionString());
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : fb::connParams{};
}

// A plain attachment for preparing and checking the database; each
// statement runs in a transaction of its own.
class Admin {
 public:
  Admin() {
    auto c = fb::Conn::Attach(connParams());
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (c) conn_ = std::move(*c);
  }
  bool Ok() const { return conn_ != nullptr; }
  // Runs one statement and returns its single row (empty when it has none);
  // fails the test on error.
  std::vector<Value> Exec(const std::string& sql, std::vector<Value> args = {}) {
    std::vector<Value> row;
    Status s = conn_->Begin();
    EXPECT_TRUE(s) << sql << "\n" << s.error().Text();
    if (!s) return row;
    std::vector<const Value*> ptrs;
    for (const Value& v : args) ptrs.push_back(&v);
    auto stmt = conn_->Prepare(Context::Background(), sql, false);
    s = stmt ? (*stmt)->Execute(Context::Background(), ptrs, &row) : Status(Fail(stmt.error()));
    if (s) s = conn_->Commit();
    EXPECT_TRUE(s) << sql << "\n" << (s ? "" : s.error().Text());
    if (!s) (void)conn_->Rollback();
    return row;
  }
  // The first column of the single row, null when none.
  Value Scalar(const std::string& sql, std::vector<Value> args = {}) {
    auto row = Exec(sql, std::move(args));
    return row.empty() ? Value() : row.front();
  }
  fb::Conn& Conn() { return *conn_; }

 private:
  std::unique_ptr<fb::Conn> conn_;
};

inline Pairs requestPairs(std::string headers = "{\"X-A\":\"1\"}") {
  return {{"request.method", "POST"}, {"request.path", "/pelk/fbtest/rpc/x"}, {"request.headers", std::move(headers)}};
}

// Objects of one test carry the prefix `P` (a package, tables), so tests
// sharing the database never see each other's; they are dropped afterwards.
class FbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveServer()) GTEST_SKIP() << "PELK_FB_HOST/PELK_FB_PORT not set: start a server with scripts/fb-server";
    static std::atomic<int> seq{0};
    P = "T" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
    admin = std::make_unique<Admin>();
    ASSERT_TRUE(admin->Ok());
  }
  void TearDown() override {
    if (db) (void)db->Close();
    db.reset();
    if (!admin || !admin->Ok()) return;
    for (const std::string& sql : drops) admin->Exec(sql);
  }
  // `sql` with every "@" replaced by the prefix.
  std::string Named(std::string sql) const {
    for (size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, P);
    return sql;
  }
  // Runs named DDL and remembers how to drop what it made.
  void Create(const std::string& sql, const std::string& drop) {
    admin->Exec(Named(sql));
    drops.insert(drops.begin(), Named(drop));
  }
  // Opens the adapter on package P and loads the catalogue.
  void Open(config::Datasource source = {}) {
    if (source.DbType.empty()) source = dataSource(P);
    auto made = NewFirebirdDB(source);
    ASSERT_TRUE(made) << made.error().Text();
    db = std::dynamic_pointer_cast<FirebirdDB>(*made);
    ASSERT_TRUE(db);
    auto s = db->InitCache(Context(stop.get_token()));
    ASSERT_TRUE(s) << chain(s.error());
  }
  RoutinePtr routine(const std::string& name) {
    auto r = db->GetProceduresByName(name);
    EXPECT_TRUE(r) << name;
    return r ? r->front() : nullptr;
  }
  Result<ExecuteRequestResult> call(const std::string& name, std::vector<Value> args, std::vector<std::string> pars,
                                    std::vector<File> files = {}, const Context& ctx = Context::Background()) {
    RpcBody body;
    body.Routine = routine(name);
    if (!body.Routine) return Fail("no routine " + name);
    body.Args = std::move(args);
    body.Pars = std::move(pars);
    body.Files = std::move(files);
    return db->ExecuteRequest(ctx, requestPairs(), body);
  }

  std::string P;
  std::unique_ptr<Admin> admin;
  std::vector<std::string> drops;
  std::shared_ptr<FirebirdDB> db;
  std::stop_source stop;
};

}  // namespace pelk::db::testing
