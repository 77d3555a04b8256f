// The PostgreSQL pool against a real server: a caller that waits for a
// connection past the pool timeout is answered 503, on its thread or
// through its callback.
#include <future>

#include "db/postgres/pool.h"
#include "pg_fixture.h"

namespace pelk::db::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PgPoolTimeout, WaitersPastThePoolTimeoutGet503) {
  PELK_REQUIRE_PG();
  config::Datasource ds = dataSource("public");
  ds.MinCons = 1;
  ds.MaxCons = 1;
  auto cfg = pg::ParsePoolConfig(ds.GetConnectionString());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  cfg->acquire_timeout = 300ms;
  auto pool = pg::Pool::New(std::move(*cfg));
  ASSERT_TRUE(pool) << pool.error().Text();
  auto held = (*pool)->Acquire(Context::Background());
  ASSERT_TRUE(held);

  auto isTimeout = [](const Error& e) {
    const misc::ErrorWrapper* w = misc::FindAnswer(e);
    return w != nullptr && w->Code == "PELK060" && w->HTTPStatus() == 503;
  };
  auto t0 = Clock::now();
  auto blocking = (*pool)->Acquire(Context::Background());
  ASSERT_FALSE(blocking);
  EXPECT_TRUE(isTimeout(blocking.error())) << blocking.error().Text();
  EXPECT_GE(Clock::now() - t0, 290ms);

  std::promise<Result<pg::Pool::Lease>> answered;
  t0 = Clock::now();
  auto now = (*pool)->AcquireAsync([&](Result<pg::Pool::Lease> r) { answered.set_value(std::move(r)); });
  ASSERT_FALSE(now.has_value()) << "the pool is full: the caller waits";
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto late = future.get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(isTimeout(late.error())) << late.error().Text();
  EXPECT_GE(Clock::now() - t0, 290ms);
  EXPECT_LT(Clock::now() - t0, 2s);

  // A connection that comes back in time still goes to the one waiting.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held = Fail("given back");  // the lease's end returns its connection
  });
  auto next = (*pool)->Acquire(Context::Background());
  releaser.join();
  EXPECT_TRUE(next) << next.error().Text();
}

}  // namespace
}  // namespace pelk::db::testing
