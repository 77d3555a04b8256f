// Shared set-up of the ODBC layer tests: the layer against two real ODBC
// drivers, psqlODBC ("PostgreSQL Unicode") on the test PostgreSQL server that
// the PELK_PG_* variables name, and the SQLite ODBC driver ("SQLite3") on a
// temporary file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/odbc/generic.h"
#include "db/odbc/odbc.h"
#include "db/temp_file.h"
#include "postgres/pg_fixture.h"

namespace pelk::db::odbc::testing {

using db::testing::env;
using db::testing::haveServer;
using db::testing::RecordingWriter;

inline const char* const kPostgres = "postgres";
inline const char* const kSQLite = "sqlite";

// The psqlODBC connection string of the test server (or of `port` on it).
// Large results are read through a server-side cursor (UseDeclareFetch), so
// that the driver streams them as the layer does; booleans come as SQL_BIT.
inline std::string pgConnString(int64_t port = 0, const std::string& app = "pelk_odbc_test") {
  return *ConnectionString("PostgreSQL Unicode", {{"Servername", env("PELK_PG_HOST")},
                                                  {"Port", port > 0 ? std::to_string(port) : env("PELK_PG_PORT")},
                                                  {"Database", env("PELK_PG_DB")},
                                                  {"UID", env("PELK_PG_USER")},
                                                  {"PWD", env("PELK_PG_PASSWORD")},
                                                  {"UseDeclareFetch", "1"},
                                                  {"Fetch", "200"},
                                                  {"BoolsAsChar", "0"},
                                                  {"pqopt", "application_name=" + app}});
}

// The SQLite ODBC driver reads rows one step at a time (StepAPI) and waits
// up to five seconds for a locked file.
inline std::string sqliteConnString(const std::string& path) {
  return *ConnectionString("SQLite3", {{"Database", path}, {"StepAPI", "1"}, {"Timeout", "5000"}});
}

inline PoolSettings smallPool() {
  PoolSettings s;
  s.max_open = 4;
  s.max_idle = 2;
  return s;
}

// One test per driver; each gets a pool and a fresh table name.
class OdbcTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (pg()) {
      if (!haveServer()) GTEST_SKIP() << "PELK_PG_HOST/PELK_PG_PORT not set: start a server with scripts/pg-server";
      options.connection_string = pgConnString();
    } else {
      file = std::make_unique<TempFile>();
      options.connection_string = sqliteConnString(file->Path());
    }
    static std::atomic<int> seq{0};
    table = "odbc_t_" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
    auto made = initPool(smallPool(), Opener(options));
    ASSERT_TRUE(made) << made.error().Text();
    pool = std::move(*made);
  }
  void TearDown() override {
    if (pool && pg()) (void)exec("DROP TABLE IF EXISTS " + table);
    if (pool) pool->Close();
    pool.reset();
  }

  bool pg() const { return GetParam() == kPostgres; }
  const char* blobType() const { return pg() ? "BYTEA" : "BLOB"; }

  // Runs a statement on a pooled connection; fails the test on error.
  ExecResult exec(const std::string& sql, const std::vector<Bind>& binds = {}) {
    auto lease = pool->Acquire(Context::Background());
    EXPECT_TRUE(lease) << lease.error().Text();
    if (!lease) return {};
    auto r = (*lease)->Exec(Context::Background(), sql, binds);
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    return r ? *r : ExecResult{};
  }
  // The rows of a query, cells as the driver delivers them.
  std::vector<std::vector<Value>> rows(const std::string& sql, const std::vector<Bind>& binds = {},
                                       std::vector<std::string>* types = nullptr) {
    std::vector<std::vector<Value>> out;
    auto lease = pool->Acquire(Context::Background());
    EXPECT_TRUE(lease) << lease.error().Text();
    if (!lease) return out;
    auto set = (*lease)->Query(Context::Background(), sql, binds);
    EXPECT_TRUE(set) << sql << ": " << set.error().Text();
    if (!set) return out;
    if (types != nullptr) *types = (*set)->ColumnTypes();
    for (;;) {
      auto more = (*set)->Next();
      EXPECT_TRUE(more) << more.error().Text();
      if (!more || !*more) break;
      std::vector<Value> row;
      for (size_t i = 0; i < (*set)->Columns().size(); ++i) row.push_back((*set)->Column(i));
      out.push_back(std::move(row));
    }
    return out;
  }

  // The ids in the test's table, in order.
  std::vector<int64_t> ids() {
    std::vector<int64_t> out;
    for (const auto& row : rows("SELECT id FROM " + table + " ORDER BY id")) out.push_back(row.at(0).AsInt());
    return out;
  }

  Options options;
  std::unique_ptr<TempFile> file;
  std::unique_ptr<ConnPool> pool;
  std::string table;
};

inline std::string driverName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace pelk::db::odbc::testing
