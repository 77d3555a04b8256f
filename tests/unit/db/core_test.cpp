// The shared pieces of the datasource layer: transaction error handling, the
// routine cache under concurrent readers and the reload timer.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "db/reload.h"
#include "db/tx.h"

namespace pelk::db {
namespace {

using namespace std::chrono_literals;

// Covers three cases: with no rollback function the cause comes back as it is; a successful
// rollback runs once and still returns the cause; a failed rollback yields a new error whose text
// joins both messages and whose Cause() is the original.
TEST(HandleSqlTxError, Table) {
  const Error cause("no such table: t");

  Error e = handleSqlTxError(nullptr, cause);
  EXPECT_EQ(e.Node(), cause.Node());

  int rollbacks = 0;
  e = handleSqlTxError([&]() -> Status { ++rollbacks; return Ok(); }, cause);
  EXPECT_EQ(rollbacks, 1);
  EXPECT_EQ(e.Node(), cause.Node());

  e = handleSqlTxError([&]() -> Status { ++rollbacks; return Fail("disk I/O error"); }, cause);
  EXPECT_EQ(rollbacks, 2);
  // The rollback failure is appended after ". Error rollback transaction: ", and the original
  // error stays reachable through Cause().
  EXPECT_EQ(e.Text(), "no such table: t. Error rollback transaction: disk I/O error");
  ASSERT_TRUE(e.HasCause());
  EXPECT_EQ(e.Cause().Node(), cause.Node());
}

// Each catalogue version maps every key to the same version number; a reader
// that ever sees two numbers in one snapshot has seen a mixture.
TEST(RoutineCache, ReplaceAllIsAtomicForReaders) {
  // Three readers take snapshots without stopping while the main thread replaces the whole map
  // again and again.
  cache::Cache<int> c;
  auto version = [](int v) {
    cache::Cache<int>::Map m;
    for (int k = 0; k < 50; ++k) m["r" + std::to_string(k)] = v;
    return m;
  };
  c.ReplaceAll(version(0));
  std::atomic<bool> stop{false};
  std::atomic<int> mixtures{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::vector<int> all = c.GetAll();
        // A snapshot with other than 50 entries, or holding two different versions, counts as a
        // mixture.
        if (all.size() != 50) ++mixtures;
        for (int v : all) {
          if (v != all.front()) ++mixtures;
        }
        std::shared_ptr<const int> one = c.Get("r7");
        // A null here would mean a reader caught the cache between removing the old map and adding
        // the new one.
        if (!one) ++mixtures;
        ++reads;
      }
    });
  }
  int v = 0;
  while (reads < 3000 || v < 300) c.ReplaceAll(version(++v));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixtures, 0);
  EXPECT_EQ(*c.Get("r0"), v);
  EXPECT_EQ(c.Get("missing"), nullptr);
}

// A DB that only counts reloads; the timer needs nothing else.
class countingDB final : public DB {
 public:
  // Atomic because the timer thread increments it while the test thread reads it.
  std::atomic<int> reloads{0};
  // A plain bool is enough here, since it is set before the timer thread starts.
  bool fail = false;

  RoutineCache* Cache() override { return nullptr; }
  Status Close() override { return Ok(); }
  bool DmlEnabled() const override { return false; }
  const std::string& Name() const override { return name_; }
  std::string Type() const override { return "test"; }
  bool NeedUpperCase() const override { return false; }
  std::vector<std::string> GetBlobTypeName() const override { return {}; }
  std::vector<std::string> GetSingleParamTypeNames() const override { return {}; }
  Result<std::vector<RoutinePtr>> GetProceduresByName(const std::string&) const override { return Fail("none"); }
  Status InitCache(const Context&) override { return Ok(); }
  // Each call is counted before failing, so the test can tell that failed reloads do not stop the
  // ticking.
  Status ReloadCache(const Context&) override {
    ++reloads;
    if (fail) return Fail("catalogue unavailable");
    return Ok();
  }
  Result<ExecuteRequestResult> ExecuteRequest(const Context&, const Pairs&, const RpcBody&) override {
    return Fail("none");
  }
  Status SelectQuery(const Context&, const Statement&) override { return Fail("none"); }
  Result<int64_t> InsertQuery(const Context&, const Statement&) override { return Fail("none"); }
  Result<int64_t> UpdateQuery(const Context&, const Statement&) override { return Fail("none"); }
  Result<int64_t> DeleteQuery(const Context&, const Statement&) override { return Fail("none"); }

 private:
  std::string name_ = "test";
};

// With a 1-second interval, nothing has fired at 0.5 s. Around 2.5 s, ticks at 1 s and 2 s give 2
// reloads; the upper bound of 3 leaves room for scheduling delay.
TEST(ReloadCacheTimer, TicksAndKeepsGoingAfterErrors) {
  countingDB db;
  db.fail = true;
  std::stop_source stop;
  std::thread t([&] { reloadCacheTimer(db, Context(stop.get_token()), 1); });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(db.reloads, 0) << "the first reload comes one interval after the start";
  std::this_thread::sleep_for(2000ms);
  stop.request_stop();
  t.join();
  EXPECT_GE(db.reloads, 2);
  EXPECT_LE(db.reloads, 3);
}

TEST(ReloadCacheTimer, StopsPromptlyOnCancel) {
  countingDB db;
  std::stop_source stop;
  std::atomic<bool> returned{false};
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    // A one-hour interval, so the stop must end the wait itself rather than waiting for a tick.
    reloadCacheTimer(db, Context(stop.get_token()), 3600);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  stop.request_stop();
  t.join();
  // Returning well under 2 s shows the wait wakes on the stop token instead of sleeping out the
  // interval.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(db.reloads, 0);
}

TEST(ReloadCacheTimer, NonPositiveIntervalStartsNothing) {
  countingDB db;
  std::stop_source never;
  for (int64_t interval : {0, -5}) {
    auto start = std::chrono::steady_clock::now();
    // The stop token is never triggered, so a prompt return shows that intervals 0 and −5 start no
    // loop at all.
    reloadCacheTimer(db, Context(never.get_token()), interval);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  }
  EXPECT_EQ(db.reloads, 0);
}

}  // namespace
}  // namespace pelk::db
