/*
 * Reloads a DB's routine catalogue on a fixed rhythm. The waiting loop wakes only at the next
 * tick, at the context's deadline or on its stop token. ReloadTimer runs that loop on a jthread
 * whose stop source is also stopped when the caller's token is.
 */
#include "db/reload.h"

#include <condition_variable>
#include <mutex>

#include "logger/logger.h"

namespace pelk::db {

void reloadCacheTimer(DB& db, const Context& ctx, int64_t interval_seconds) {
  if (interval_seconds <= 0) return;
  using Clock = Context::Clock;
  const auto interval = std::chrono::seconds(interval_seconds);
  std::mutex mu;
  std::condition_variable_any cv;
  std::stop_token st = ctx.StopToken();
  Clock::time_point next = Clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // Wakes on the tick, on cancellation, or on the context's own deadline.
      Clock::time_point until = std::min(next, ctx.Deadline());
      cv.wait_until(lock, st, until, [] { return false; });
    }
    if (ctx.Done()) break;
    if (Clock::now() < next) continue;
    // Ticks keep their rhythm; ticks missed during a slow reload are dropped.
    do {
      // Example: with interval 60 and a reload that ends at 210 s, the wait for 120 returns at
      // once. next steps to 180 and then 240, so one reload runs now and the next at 240.
      next += interval;
    } while (next <= Clock::now());
    if (Status s = db.ReloadCache(ctx); !s) {
      logger::Error("reloadCacheTimer failed to reload cache", {{"err", s.error().Text()}});
    }
  }
  logger::Debug("reloadCacheTimer stopped due to context cancellation");
}

void ReloadTimer::Start(DB& db, const Context& ctx, int64_t interval_seconds) {
  // A stop request is never undone, so a timer that was stopped cannot be started again.
  if (interval_seconds <= 0 || thread_.joinable() || stop_.stop_requested()) return;
  // Forwards the caller's cancellation into stop_. It runs immediately if that token is already
  // stopped, so the thread then starts cancelled.
  rootStop_.emplace(ctx.StopToken(), std::function<void()>([this] { stop_.request_stop(); }));
  thread_ = std::jthread(
      [&db, token = stop_.get_token(), interval_seconds] { reloadCacheTimer(db, Context(token), interval_seconds); });
}

void ReloadTimer::Stop() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  rootStop_.reset();
}

}  // namespace pelk::db
