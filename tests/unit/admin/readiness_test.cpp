/*
 * Tests that Readiness pings each datasource at most once per interval whatever the call rate,
 * reports a ping that hangs past its deadline as down without starting another, and by default
 * pings through the adapter with a one-row SELECT chosen by datasource type. ProbeDB stands in for
 * every datasource. A test sets its answer, can hold its ping on a condition variable until
 * released, and reads back the pings and queries it recorded. Readiness is built from the sources
 * with an interval and then a deadline, as the 200 ms in the expected error text shows.
 */
#include "admin/readiness.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace pelk::admin {
namespace {

using namespace std::chrono_literals;

// A datasource whose ping answers as a test says, optionally holding it until
// released, and which records the queries its SelectQuery gets.
class ProbeDB final : public db::DB {
 public:
  // `kind_` is what Type() returns, and the default-ping test varies it to pick the expected
  // query.
  explicit ProbeDB(std::string name, std::string kind = "postgresql") : name_(std::move(name)), kind_(std::move(kind)) {}

  // Atomic because Check returns while a held ping is still running on another thread. Pings that
  // go to DB::Ping are not counted.
  std::atomic<int> pings{0};
  Status answer = Ok();
  // When set, Ping goes to the base DB::Ping, which the last test shows sends a SelectQuery.
  // `answer` and the hold are then ignored.
  bool use_default_ping = false;
  std::vector<std::string> queries;

  void Hold() {
    std::lock_guard g(mu_);
    held_ = true;
  }
  // notify_all wakes every ping blocked in the wait.
  void Release() {
    std::lock_guard g(mu_);
    held_ = false;
    cv_.notify_all();
  }

  // The counter goes up before the wait, so a held ping is already counted while it hangs.
  Status Ping(const Context& ctx) override {
    if (use_default_ping) return DB::Ping(ctx);
    ++pings;
    std::unique_lock lk(mu_);
    // The predicate also covers a Release that comes before the wait and spurious wakeups.
    cv_.wait(lk, [this] { return !held_; });
    return answer;
  }
  Status SelectQuery(const Context&, const db::Statement& st) override {
    queries.push_back(st.Query);
    // A statement without a writer fails, so the default-ping test proves the adapter passes a
    // writer. Status(Ok()) gives both branches of the conditional one type.
    return st.Writer != nullptr ? Status(Ok()) : Fail("no writer");
  }

  // The remaining overrides return fixed values, and those that produce results fail with "none".
  db::RoutineCache* Cache() override { return nullptr; }
  Status Close() override { return Ok(); }
  bool DmlEnabled() const override { return false; }
  const std::string& Name() const override { return name_; }
  std::string Type() const override { return kind_; }
  bool NeedUpperCase() const override { return false; }
  std::vector<std::string> GetBlobTypeName() const override { return {}; }
  std::vector<std::string> GetSingleParamTypeNames() const override { return {}; }
  Result<std::vector<db::RoutinePtr>> GetProceduresByName(const std::string&) const override { return Fail("none"); }
  Status InitCache(const Context&) override { return Ok(); }
  Status ReloadCache(const Context&) override { return Ok(); }
  Result<db::ExecuteRequestResult> ExecuteRequest(const Context&, const db::Pairs&, const db::RpcBody&) override {
    return Fail("none");
  }
  Result<int64_t> InsertQuery(const Context&, const db::Statement&) override { return Fail("none"); }
  Result<int64_t> UpdateQuery(const Context&, const db::Statement&) override { return Fail("none"); }
  Result<int64_t> DeleteQuery(const Context&, const db::Statement&) override { return Fail("none"); }

 private:
  std::string name_;
  std::string kind_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// With a 300 ms interval, fifty back-to-back checks reuse the first ping of each source, so each
// count stays 1. The error text of b passes through unchanged.
TEST(Readiness, PingsAtMostOncePerIntervalWhateverTheRate) {
  auto a = std::make_shared<ProbeDB>("a");
  auto b = std::make_shared<ProbeDB>("b");
  b->answer = Fail("connection refused");
  Readiness ready({a, b}, 300ms, 200ms);
  for (int i = 0; i < 50; ++i) {
    auto states = ready.Check();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].name, "a");
    EXPECT_TRUE(states[0].up);
    EXPECT_EQ(states[1].name, "b");
    EXPECT_FALSE(states[1].up);
    EXPECT_EQ(states[1].error, "connection refused");
  }
  EXPECT_EQ(a->pings.load(), 1);
  EXPECT_EQ(b->pings.load(), 1);
  // 350 ms is past the 300 ms interval, so the next check pings again and sees the new Ok answer.
  std::this_thread::sleep_for(350ms);
  b->answer = Ok();
  EXPECT_TRUE(ready.Check()[1].up) << "a new check once the interval has passed";
  EXPECT_EQ(b->pings.load(), 2);
}

// The ping is held, so each round's check gives up at the 200 ms deadline and reports down. Three
// rounds of about 320 ms each (200 ms wait plus 120 ms sleep) still leave one ping.
TEST(Readiness, AHangingPingIsDownAfterTheDeadlineAndNotPiledUp) {
  auto slow = std::make_shared<ProbeDB>("slow");
  slow->Hold();
  Readiness ready({slow}, 100ms, 200ms);
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto states = ready.Check();
    // The 400 ms bound is twice the deadline, which leaves slack for scheduling.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms) << "a check waits no longer than its deadline";
    EXPECT_FALSE(states[0].up);
    EXPECT_EQ(states[0].error, "no answer within 200 ms");
    // 120 ms is past the 100 ms interval, so each round is already due a new ping, and none is
    // started while one hangs.
    std::this_thread::sleep_for(120ms);
  }
  EXPECT_EQ(slow->pings.load(), 1) << "no second ping while the first hangs";
  slow->Release();
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(ready.Check()[0].up) << "the datasource answers again";
  EXPECT_EQ(slow->pings.load(), 2);
}

TEST(Readiness, DefaultPingSelectsOneRowThroughTheAdapter) {
  const std::pair<const char*, const char*> kinds[] = {{"postgresql", "SELECT 1"},
                                                        {"sqlite", "SELECT 1"},
                                                        {"mssql", "SELECT 1"},
                                                        {"ydb", "SELECT 1"},
                                                        {"oracle", "SELECT 1 FROM DUAL"},
                                                        {"firebird", "SELECT 1 FROM RDB$DATABASE"}};
  for (const auto& [kind, query] : kinds) {
    auto db = std::make_shared<ProbeDB>("x", kind);
    db->use_default_ping = true;
    // Readiness built with only the sources uses its default interval and deadline.
    ASSERT_TRUE(Readiness({db}).Check()[0].up) << kind;
    EXPECT_EQ(db->queries, std::vector<std::string>{query}) << kind;
  }
}

}  // namespace
}  // namespace pelk::admin
