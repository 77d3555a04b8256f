// The PostgreSQL connection pool.

#include "db/postgres/pool.h"

#include <algorithm>

namespace pelk::db::pg {

namespace {
constexpr std::chrono::milliseconds kWaitSlice{100};
constexpr std::chrono::seconds kMaintainPeriod{1};
}  // namespace

Result<std::unique_ptr<Pool>> Pool::New(PoolConfig cfg) {
  std::unique_ptr<Pool> pool(new Pool(std::move(cfg)));
  auto first = pool->connect(kConnectTimeout);
  if (!first) return Fail(first.error());
  pool->idle_.push_back(std::move(*first));
  pool->total_ = 1;
  pool->maintainer_ = std::jthread([p = pool.get()](std::stop_token stop) { p->maintain(stop); });
  return pool;
}

Pool::~Pool() { Close(); }

Pool::Lease::~Lease() {
  if (conn_ != nullptr) pool_->release(std::move(conn_));
}

Result<std::unique_ptr<PgConn>> Pool::connect(std::chrono::milliseconds timeout) {
  return PgConn::Connect(cfg_.params, timeout, true);
}

bool Pool::expired(const PgConn& c, Clock::time_point now) const {
  return cfg_.max_conn_lifetime.count() > 0 && now - c.Created() >= cfg_.max_conn_lifetime;
}

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  std::unique_lock lk(mu_);
  while (true) {
    if (closed_) return Fail("closed pool");
    while (!idle_.empty()) {
      std::unique_ptr<PgConn> c = std::move(idle_.back());
      idle_.pop_back();
      ++acquired_;
      lk.unlock();
      if (!expired(*c, Clock::now()) && c->CheckIdle()) return Lease(this, std::move(c));
      c.reset();
      lk.lock();
      --acquired_;
      --total_;
    }
    if (total_ < cfg_.max_conns) {
      ++total_;
      ++acquired_;
      lk.unlock();
      auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
      if (ctx.Deadline() != Context::Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() - Context::Clock::now());
        timeout = std::clamp(left, std::chrono::milliseconds(1), timeout);
      }
      auto c = connect(timeout);
      if (c) return Lease(this, std::move(*c));
      lk.lock();
      --total_;
      --acquired_;
      cv_.notify_one();
      return Fail(c.error());
    }
    if (ctx.Done()) return Fail(ctx.Err());
    auto until = std::min(Clock::now() + kWaitSlice, ctx.Deadline());
    cv_.wait_until(lk, until);
  }
}

void Pool::release(std::unique_ptr<PgConn> conn) {
  bool keep = conn->Healthy() && !expired(*conn, Clock::now());
  if (!keep) conn.reset();  // closed outside the lock
  std::lock_guard lk(mu_);
  --acquired_;
  if (keep && !closed_) {
    conn->Touch();
    idle_.push_back(std::move(conn));
  } else {
    --total_;
  }
  cv_.notify_one();
  if (conn != nullptr) {
    // The pool closed while the connection was on loan.
    std::unique_ptr<PgConn> drop = std::move(conn);
  }
}

Pool::Stat Pool::Stats() const {
  std::lock_guard lk(mu_);
  return Stat{acquired_, total_};
}

void Pool::Close() {
  if (maintainer_.joinable()) {
    maintainer_.request_stop();
    maint_cv_.notify_all();
    maintainer_.join();
  }
  std::deque<std::unique_ptr<PgConn>> drop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    total_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
  }
  cv_.notify_all();
}

void Pool::maintain(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    maint_cv_.wait_for(lk, stop, kMaintainPeriod, [] { return false; });
    if (stop.stop_requested() || closed_) return;
    // Close connections past their lifetime or idle too long (keeping the
    // minimum), oldest idle first.
    auto now = Clock::now();
    std::vector<std::unique_ptr<PgConn>> drop;
    for (auto it = idle_.begin(); it != idle_.end();) {
      bool idle_too_long = cfg_.max_conn_idle_time.count() > 0 &&
                           now - (*it)->LastUsed() >= cfg_.max_conn_idle_time && total_ > cfg_.min_conns;
      if (expired(**it, now) || idle_too_long) {
        drop.push_back(std::move(*it));
        it = idle_.erase(it);
        --total_;
      } else {
        ++it;
      }
    }
    lk.unlock();
    drop.clear();
    lk.lock();
    while (!stop.stop_requested() && !closed_ && total_ < cfg_.min_conns) {
      ++total_;
      lk.unlock();
      auto c = connect(kConnectTimeout);
      lk.lock();
      if (!c) {
        --total_;
        break;
      }
      (*c)->Touch();
      idle_.push_front(std::move(*c));
      cv_.notify_one();
    }
  }
}

}  // namespace pelk::db::pg
