// Shared set-up of the PostgreSQL adapter tests: a real server named by the
// PELK_PG_* environment variables (scripts/pg-server prints them), one fresh
// schema per test, and a row writer that records what it is given.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_testing.h"
#include "config/config.h"
#include "db/postgres.h"
#include "db/postgres/postgres_db.h"
#include "json/json.h"
#include "misc/errors.h"

namespace pelk::db::testing {

inline bool haveServer() { return !env("PELK_PG_HOST").empty() && !env("PELK_PG_PORT").empty(); }

#define PELK_REQUIRE_PG()                                                                     \
  if (!::pelk::db::testing::haveServer())                                                     \
  GTEST_SKIP() << "PELK_PG_HOST/PELK_PG_PORT not set: start a server with scripts/pg-server " \
                  "start <dir> and source <dir>/env"

inline config::Datasource dataSource(const std::string& schema) {
  config::Datasource ds;
  ds.Name = "pgtest";
  ds.DbType = "postgresql";
  ds.Host = env("PELK_PG_HOST");
  ds.Port = std::atoll(env("PELK_PG_PORT").c_str());
  ds.Login = env("PELK_PG_USER");
  ds.Password = env("PELK_PG_PASSWORD");
  ds.DbName = env("PELK_PG_DB");
  ds.ParsingSchema = schema;
  ds.MinCons = 1;
  ds.MaxCons = 4;
  ds.DmlEnabled = true;
  return ds;
}

// A plain libpq session for preparing and checking the database.
class Admin {
 public:
  explicit Admin(const config::Datasource& ds) {
    std::string conninfo = "host=" + ds.Host + " port=" + std::to_string(ds.Port) + " user=" + ds.Login +
                           " password=" + ds.Password + " dbname=" + ds.DbName;
    conn_ = PQconnectdb(conninfo.c_str());
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~Admin() { PQfinish(conn_); }
  bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  // Runs SQL; fails the test on error.
  void Exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << sql << "\n" << PQerrorMessage(conn_);
    PQclear(r);
  }
  // The first column of the first row, "" when none.
  std::string Scalar(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string out = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << sql << "\n" << PQerrorMessage(conn_);
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_;
};

inline Pairs requestPairs() {
  return {{"request.method", "POST"}, {"request.path", "/pelk/pgtest/rpc/x"}, {"request.headers", "{\"X-A\":\"1\"}"}};
}

// Polls `cond` for up to `timeout`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// An event loop run by a thread of its own, as the server's I/O threads run theirs.
class EventLoop {
 public:
  EventLoop() : io_(std::make_shared<boost::asio::io_context>(1)), work_(io_->get_executor()) {
    thread_ = std::thread([this] { io_->run(); });
  }
  ~EventLoop() {
    work_.reset();
    io_->stop();
    thread_.join();
  }
  const std::shared_ptr<boost::asio::io_context>& Io() const { return io_; }

 private:
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Starts a call on the event loop; the future holds its result.
inline std::future<Result<ExecuteRequestResult>> startAsync(DB& db, const Context& ctx, RpcBody body,
                                                            const EventLoop& loop) {
  auto promise = std::make_shared<std::promise<Result<ExecuteRequestResult>>>();
  auto future = promise->get_future();
  db.ExecuteRequestAsync(ctx, requestPairs(), std::move(body), loop.Io(),
                         [promise](Result<ExecuteRequestResult> r) { promise->set_value(std::move(r)); });
  return future;
}

// A fresh schema per test, dropped afterwards.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveServer()) GTEST_SKIP() << "PELK_PG_HOST/PELK_PG_PORT not set: start a server with scripts/pg-server";
    static std::atomic<int> seq{0};
    schema = "t_" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
    ds = dataSource(schema);
    admin = std::make_unique<Admin>(ds);
    ASSERT_TRUE(admin->Ok());
    admin->Exec("create schema " + schema + "; set search_path to " + schema);
  }
  void TearDown() override {
    if (db) (void)db->Close();
    db.reset();
    if (admin) admin->Exec("drop schema if exists " + schema + " cascade");
  }
  // Opens the adapter and loads the catalogue.
  void Open() {
    auto made = NewPostgresDB(ds);
    ASSERT_TRUE(made) << made.error().Text();
    db = std::dynamic_pointer_cast<PostgresDB>(*made);
    ASSERT_TRUE(db);
    auto s = db->InitCache(Context(stop.get_token()));
    ASSERT_TRUE(s) << s.error().Text();
  }
  RoutinePtr routine(const std::string& name) {
    auto r = db->GetProceduresByName(name);
    EXPECT_TRUE(r) << name;
    return r ? r->front() : nullptr;
  }
  Result<ExecuteRequestResult> call(const std::string& name, std::vector<Value> args, std::vector<std::string> pars,
                                    std::vector<File> files = {}) {
    RpcBody body;
    body.Routine = routine(name);
    body.Args = std::move(args);
    body.Pars = std::move(pars);
    body.Files = std::move(files);
    return execute(Context::Background(), std::move(body));
  }
  // Runs a call the way the test runs them: on the caller's thread, or on
  // the event loop when `on_loop` is set.
  Result<ExecuteRequestResult> execute(const Context& ctx, RpcBody body) {
    if (!on_loop) return db->ExecuteRequest(ctx, requestPairs(), body);
    return startAsync(*db, ctx, std::move(body), loop).get();
  }

  EventLoop loop;  // outlives the adapter
  bool on_loop = false;
  std::string schema;
  config::Datasource ds;
  std::unique_ptr<Admin> admin;
  std::shared_ptr<PostgresDB> db;
  std::stop_source stop;
};

}  // namespace pelk::db::testing
