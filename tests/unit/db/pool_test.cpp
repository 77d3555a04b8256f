// The generic pool, exercised with real SQLite connections.
#include "db/pool.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "db/sqlite/conn.h"
#include "temp_file.h"

namespace pelk::db {
namespace {

using namespace std::chrono_literals;
using ConnPool = Pool<sqliteConn>;

class PoolTest : public testing::Test {
 protected:
  std::unique_ptr<ConnPool> Make(PoolSettings s) {
    // All connections open the same temporary SQLite file, and opened counts every call to the
    // opener, so tests can tell reuse from new opens.
    return std::make_unique<ConnPool>(s, [this](const Context&) -> Result<std::unique_ptr<sqliteConn>> {
      ++opened;
      return sqliteConn::Open(sqliteOptions{file.Path(), {}});
    });
  }
  Context Within(std::chrono::milliseconds d) {
    return Context::Background().WithDeadline(std::chrono::steady_clock::now() + d);
  }

  TempFile file;
  std::atomic<int> opened{0};
};

TEST_F(PoolTest, MaxOpenHoldsUnderConcurrency) {
  // Six threads make 20 acquisitions each from only two connections, so most acquisitions must
  // wait for a lease to come back.
  auto pool = Make({.max_open = 2, .max_idle = 2});
  std::atomic<int> in_use{0};
  std::atomic<int> peak{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Result<ConnPool::Lease> lease = pool->Acquire(Within(5000ms));
        if (!lease || !(*lease)->Execute(Context::Background(), "SELECT 1")) {
          ++failures;
          continue;
        }
        int now = ++in_use;
        // The weak compare-exchange reloads seen when it fails, so the loop ends once peak is at
        // least now; a plain store could lower a peak another thread had just raised.
        int seen = peak;
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(1ms);
        --in_use;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(peak, 2);
  // 120 leases handed out, yet only two opens: returned connections go to the idle list and are
  // handed out again.
  EXPECT_EQ(opened, 2) << "idle connections are reused";
  EXPECT_EQ(pool->GetStats().open, 2);
  EXPECT_EQ(pool->GetStats().in_use, 0);
}

TEST_F(PoolTest, AcquireHonoursDeadlineAndCancel) {
  auto pool = Make({.max_open = 1, .max_idle = 1});
  Result<ConnPool::Lease> held = pool->Acquire(Context::Background());
  ASSERT_TRUE(held);

  auto start = std::chrono::steady_clock::now();
  Result<ConnPool::Lease> late = pool->Acquire(Within(150ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadlineExceeded));
  // The wait lasts about the 150 ms deadline; 140 ms leaves slack for clock rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // This context has no deadline, so only the stop after 100 ms can end the wait.
  Result<ConnPool::Lease> cancelled = pool->Acquire(Context(stop.get_token()));
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::kCanceled));

  // A waiter gets the connection as soon as it comes back.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    *held = ConnPool::Lease();
  });
  Result<ConnPool::Lease> next = pool->Acquire(Within(5000ms));
  releaser.join();
  // The lease is cleared 50 ms later, which returns the only connection and wakes this waiter long
  // before its 5 s deadline.
  EXPECT_TRUE(next);
}

TEST_F(PoolTest, AWaitPastThePoolTimeoutIsAnswered503) {
  // The pool's own 200 ms acquire timeout is shorter than the caller's 5 s deadline, so the pool's
  // limit ends the wait and gives an answer error rather than a deadline error.
  auto pool = Make({.max_open = 1, .max_idle = 1, .acquire_timeout = 200ms});
  Result<ConnPool::Lease> held = pool->Acquire(Context::Background());
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();
  Result<ConnPool::Lease> late = pool->Acquire(Within(5000ms));
  ASSERT_FALSE(late);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const misc::ErrorWrapper* w = misc::FindAnswer(late.error());
  ASSERT_NE(w, nullptr) << late.error().Text();
  EXPECT_EQ(w->HTTPStatus(), 503);
  EXPECT_EQ(w->Code, "PELK060");
  // Wrapped by the step that could not start, it is still the answer.
  Error wrapped = misc::internalError("PELK017", "Error start transaction", late.error());
  // FindAnswer looks through the outer wrapper to the inner PELK060, while FindWrapper stops at
  // the outermost one, PELK017.
  EXPECT_EQ(misc::FindAnswer(wrapped)->Code, "PELK060");
  EXPECT_EQ(misc::FindWrapper(wrapped)->Code, "PELK017");
}

TEST_F(PoolTest, IdleLimitBrokenAndExpiredConnections) {
  // max_open 0 means no limit, so three leases open three connections; when they go back, max_idle
  // 1 keeps one and closes the other two.
  auto pool = Make({.max_open = 0, .max_idle = 1});
  {
    Result<ConnPool::Lease> a = pool->Acquire(Context::Background());
    Result<ConnPool::Lease> b = pool->Acquire(Context::Background());
    Result<ConnPool::Lease> c = pool->Acquire(Context::Background());
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool->GetStats().open, 3) << "max_open 0 is no limit";
  }
  EXPECT_EQ(pool->GetStats().open, 1);
  EXPECT_EQ(pool->GetStats().idle, 1);
  {
    Result<ConnPool::Lease> a = pool->Acquire(Context::Background());
    ASSERT_TRUE(a);
    // A lease marked broken is closed on return rather than going back to idle.
    a->MarkBroken();
  }
  EXPECT_EQ(pool->GetStats().open, 0) << "a broken connection is closed";

  auto short_lived = Make({.max_open = 1, .max_idle = 1, .max_lifetime = 50ms});
  int before = opened;
  { ASSERT_TRUE(short_lived->Acquire(Context::Background())); }
  // 80 ms is past the 50 ms lifetime, so the idle connection has expired and the next Acquire
  // opens a new one.
  std::this_thread::sleep_for(80ms);
  { ASSERT_TRUE(short_lived->Acquire(Context::Background())); }
  EXPECT_EQ(opened - before, 2) << "an expired idle connection is replaced";
}

TEST_F(PoolTest, NoIdleKeptWhenMaxIdleIsZero) {
  auto pool = Make({.max_open = 3, .max_idle = 0});
  { ASSERT_TRUE(pool->Acquire(Context::Background())); }
  { ASSERT_TRUE(pool->Acquire(Context::Background())); }
  EXPECT_EQ(opened, 2);
  // With max_idle 0, each connection is closed on return, so nothing is reused and nothing stays
  // open.
  EXPECT_EQ(pool->GetStats().open, 0);
}

TEST_F(PoolTest, CloseRefusesAndWakesWaiters) {
  auto pool = Make({.max_open = 1, .max_idle = 1});
  Result<ConnPool::Lease> held = pool->Acquire(Context::Background());
  ASSERT_TRUE(held);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    pool->Close();
  });
  Result<ConnPool::Lease> waiting = pool->Acquire(Context::Background());
  closer.join();
  ASSERT_FALSE(waiting);
  // A waiter blocked on a full pool is woken by Close and refused with the message above.
  EXPECT_EQ(waiting.error().Text(), "sql: database is closed");
  *held = ConnPool::Lease();
  EXPECT_EQ(pool->GetStats().open, 0) << "a connection coming back after Close is closed";
}

TEST_F(PoolTest, OpenerErrorFreesTheSlot) {
  // The opener always fails because the directory does not exist.
  auto pool = std::make_unique<ConnPool>(PoolSettings{.max_open = 1, .max_idle = 1},
                                         [](const Context&) -> Result<std::unique_ptr<sqliteConn>> {
                                           return sqliteConn::Open(sqliteOptions{"/nonexistent-dir/x.db", {}});
                                         });
  // The second attempt gets the open error again, not a deadline error; that shows the failed
  // first open did not keep the only slot of max_open 1.
  for (int i = 0; i < 2; ++i) {
    Result<ConnPool::Lease> lease = pool->Acquire(Within(500ms));
    ASSERT_FALSE(lease);
    EXPECT_NE(lease.error().Text().find("unable to open database file"), std::string::npos) << lease.error().Text();
  }
  EXPECT_EQ(pool->GetStats().open, 0);
}

}  // namespace
}  // namespace pelk::db
