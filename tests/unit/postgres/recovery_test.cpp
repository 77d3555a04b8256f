// The adapter across a server restart, and its shutdown statistics.  Runs a
// second throwaway server of its own so that stopping it disturbs nobody.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "logger/logger.h"
#include "pg_fixture.h"

namespace pelk::db::testing {
namespace {

namespace fs = std::filesystem;

// The script is found relative to this source file's directory, so the test does not depend on the
// working directory.
const fs::path kScript = fs::path(__FILE__).parent_path() / "../../../scripts/pg-server";

class CapturingHandler : public logger::Handler {
 public:
  bool Enabled(int) const override { return true; }
  // Builds one line from the message and a " key=value" for each attribute. Lines copies the list
  // under the same lock, so a reader never sees a half-added line.
  Status Handle(const logger::Record& r) override {
    std::lock_guard lk(mu);
    std::string line(r.msg);
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value;
    lines.push_back(line);
    return Ok();
  }
  std::shared_ptr<Handler> WithAttrs(const std::vector<logger::Attr>&) override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return nullptr; }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveServer()) GTEST_SKIP() << "PELK_PG_HOST not set: start a server with scripts/pg-server";
    // The directory is named by process id, so separate test processes get separate servers.
    dir = fs::temp_directory_path() / ("pelk_pg_recovery_" + std::to_string(::getpid()));
    ASSERT_TRUE(server("start"));
    std::ifstream envf(dir / "env");
    std::string line;
    ds = dataSource("public");
    while (std::getline(envf, line)) {
      // "export PELK_PG_PORT=" is 20 characters long, so substr(20) is the new server's port. The
      // other settings keep their environment values.
      if (line.rfind("export PELK_PG_PORT=", 0) == 0) ds.Port = std::stoll(line.substr(20));
    }
    ds.MinCons = 1;
    ds.MaxCons = 2;
  }
  void TearDown() override {
    // dir stays empty when SetUp skipped, so there is then no server to stop.
    if (!dir.empty()) {
      server("stop");
      fs::remove_all(dir);
    }
  }
  bool server(const std::string& verb) {
    // The script's output is discarded; success means exit status 0 only.
    std::string cmd = kScript.string() + " " + verb + " " + dir.string() + " >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }

  fs::path dir;
  config::Datasource ds;
};

TEST_F(RecoveryTest, PoolAndListenerComeBackAfterServerRestart) {
  {
    Admin admin(ds);
    ASSERT_TRUE(admin.Ok());
    admin.Exec("create or replace function public.ping() returns int language sql as $$ select 1 $$");
  }
  auto made = NewPostgresDB(ds);
  ASSERT_TRUE(made) << chain(made.error());
  auto db = std::dynamic_pointer_cast<PostgresDB>(*made);
  std::stop_source stop;
  ASSERT_TRUE(db->InitCache(Context(stop.get_token())));
  // The listener starts asynchronously after InitCache, so it is polled.
  ASSERT_TRUE(eventually([&] { return db->Listening(); }, std::chrono::seconds(5)));

  RpcBody body;
  body.Routine = db->GetProceduresByName("ping")->front();
  auto callOnce = [&] {
    return db->ExecuteRequest(Context().WithDeadline(Context::Clock::now() + std::chrono::seconds(10)),
                              requestPairs(), body);
  };
  ASSERT_TRUE(callOnce());

  ASSERT_TRUE(server("stop"));
  auto started = std::chrono::steady_clock::now();
  // With the server down, the call must fail with PELK017 in under 6 seconds, well before its
  // 10-second deadline.
  auto down = callOnce();
  ASSERT_FALSE(down);
  EXPECT_EQ(codeOf(down.error()), "PELK017") << chain(down.error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  RecordingWriter w;
  EXPECT_FALSE(db->SelectQuery(Context::Background(), Statement{requestPairs(), "t", "select 1", {}, {}, "", &w}));
  EXPECT_FALSE(db->Listening());

  ASSERT_TRUE(server("start"));
  // After the restart the adapter recovers on its own: calls succeed within 10 seconds and the
  // listener is back within 7.
  EXPECT_TRUE(eventually([&] { return bool(callOnce()); }, std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return db->Listening(); }, std::chrono::seconds(7)));

  // Close reports the pool before releasing it.
  auto capture = std::make_shared<CapturingHandler>();
  auto previous = logger::Default();
  logger::SetDefault(capture);
  // The stats are read before Close. Close must log exactly two "DB stat" lines, zero acquired and
  // the total matching that open count.
  auto stat = *db->GetPoolStats();
  ASSERT_TRUE(db->Close());
  logger::SetDefault(previous);
  std::vector<std::string> stats;
  for (const auto& l : capture->Lines()) {
    if (l.rfind("DB stat", 0) == 0) stats.push_back(l);
  }
  EXPECT_EQ(stats, (std::vector<std::string>{"DB stat Acquired connections=0",
                                              "DB stat Total connections=" + std::to_string(stat.open)}));
  EXPECT_GE(stat.open, 1);
  // Stopping the root context after Close does no harm; the listener has ended.
  stop.request_stop();
  EXPECT_FALSE(db->Listening());
}

}  // namespace
}  // namespace pelk::db::testing
