/*
 * Keeps a connection's deadline in two atomics and checks it with one steady_timer. Set writes the
 * atomics from any thread. Each wake on the loop compares the stored deadline with the precise
 * clock, reports an expired wait once, and rearms for the deadline or one tick ahead, whichever is
 * sooner.
 */
#include "http/connection_timer.h"

namespace pelk::http {

namespace {

int64_t ticksOf(ConnectionTimer::Clock::time_point t) { return t.time_since_epoch().count(); }

ConnectionTimer::Clock::time_point pointOf(int64_t ticks) {
  return ConnectionTimer::Clock::time_point(ConnectionTimer::Clock::duration(ticks));
}

}  // namespace

void ConnectionTimer::Start(std::weak_ptr<void> owner, std::function<void(Wait)> on_expired) {
  owner_ = std::move(owner);
  on_expired_ = std::move(on_expired);
  arm(Clock::now() + tick_);
}

void ConnectionTimer::Set(Wait wait, Clock::time_point at) {
  wait_.store(wait, std::memory_order_relaxed);
  // The deadline is stored last, with release, pairing with the acquire in onWake: a wake that
  // sees it also sees this wait or a later one.
  deadline_.store(ticksOf(at), std::memory_order_release);
}

void ConnectionTimer::arm(Clock::time_point at) {
  timer_.expires_at(at);
  timer_.async_wait([this, owner = owner_](const boost::system::error_code& ec) {
    if (ec) return;  // destroyed with its connection
    auto alive = owner.lock();
    if (!alive) return;
    onWake();
  });
}

void ConnectionTimer::onWake() {
  Clock::time_point now = Clock::now();
  Clock::time_point deadline = pointOf(deadline_.load(std::memory_order_acquire));
  Wait wait = wait_.load(std::memory_order_relaxed);
  if (wait != Wait::kNone && deadline <= now) {
    // Reported once: the connection ends or sets a new deadline.
    Clear();
    arm(now + tick_);
    on_expired_(wait);
    return;
  }
  arm(std::min(deadline, now + tick_));
}

}  // namespace pelk::http
