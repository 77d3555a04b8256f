// The PostgreSQL connection pool.

#include "db/postgres/pool.h"

#include <algorithm>

#include "misc/errors.h"

namespace pelk::db::pg {

namespace {
// Upper bound on one sleep of a blocking Acquire, so a cancelled context is noticed within 100 ms
// even when nothing notifies cv_.
constexpr std::chrono::milliseconds kWaitSlice{100};
// The maintainer wakes at least this often, even with no notification, to expire idle connections
// and refill to min_conns.
constexpr std::chrono::seconds kMaintainPeriod{1};
}  // namespace

// The first connection is opened before the maintainer thread exists, so a failed start returns
// without a thread to stop; total_ = 1 counts that one idle connection.
Result<std::unique_ptr<Pool>> Pool::New(PoolConfig cfg) {
  std::unique_ptr<Pool> pool(new Pool(std::move(cfg)));
  auto first = pool->connect(kConnectTimeout);
  if (!first) return Fail(first.error());
  pool->idle_.push_back(std::move(*first));
  pool->total_ = 1;
  // The raw pointer stays valid for the thread's life because ~Pool calls Close, which joins the
  // maintainer before any member is destroyed.
  pool->maintainer_ = std::jthread([p = pool.get()](std::stop_token stop) { p->maintain(stop); });
  return pool;
}

Pool::~Pool() { Close(); }

// A moved-from Lease has a null conn_, so only the live copy gives the connection back.
Pool::Lease::~Lease() {
  if (conn_ != nullptr) pool_->release(std::move(conn_));
}

Result<std::unique_ptr<PgConn>> Pool::connect(std::chrono::milliseconds timeout) {
  return PgConn::Connect(cfg_.params, timeout, true);
}

bool Pool::expired(const PgConn& c, Clock::time_point now) const {
  // A zero or negative lifetime turns expiry off; with a 1 h lifetime, a connection created 61
  // minutes ago is expired.
  return cfg_.max_conn_lifetime.count() > 0 && now - c.Created() >= cfg_.max_conn_lifetime;
}

// The connection is counted as acquired before the lock is dropped for the liveness check, so
// Stats never shows it as idle while it is being checked. A connection that fails the check is
// closed outside the lock, both counts are taken back, and the next idle one is tried.
std::optional<Pool::Lease> Pool::takeIdle(std::unique_lock<std::mutex>& lk, const IoContext* loop) {
  while (!idle_.empty()) {
    // The most recently used connection, or the most recent one on `loop`.
    auto it = std::prev(idle_.end());
    if (loop != nullptr) {
      // A reverse search finds the most recently returned connection on that loop;
      // std::prev(same.base()) turns the reverse iterator into one for the same element.
      auto same = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& c) { return c->Loop() == loop; });
      if (same != idle_.rend()) it = std::prev(same.base());
    }
    std::unique_ptr<PgConn> c = std::move(*it);
    idle_.erase(it);
    ++acquired_;
    lk.unlock();
    if (!expired(*c, Clock::now()) && c->CheckIdle()) {
      lk.lock();
      return Lease(this, std::move(c));
    }
    c.reset();
    lk.lock();
    --acquired_;
    --total_;
  }
  return std::nullopt;
}

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (closed_) return Fail("closed pool");
  if (auto lease = takeIdle(lk)) return std::move(*lease);
  // takeIdle released the lock, so Close may have run in the meantime.
  if (closed_) return Fail("closed pool");
  if (total_ >= cfg_.max_conns) {
    // Full: wait in line until a connection is handed over or a slot frees.
    ++waits_;
    // The Handoff is shared so this caller can still read it after handOverLocked or
    // slotFreedLocked has popped its Waiting entry from the queue.
    auto handoff = std::make_shared<Handoff>();
    waiting_.push_back(Waiting{{}, handoff, {}});
    const Clock::time_point give_up = Clock::now() + cfg_.acquire_timeout;
    while (handoff->conn == nullptr && !handoff->may_connect && !closed_) {
      const bool late = Clock::now() >= give_up;
      // On cancellation or timeout the caller removes its own entry, so no later release hands a
      // connection to a caller that has already left.
      if (ctx.Done() || late) {
        auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.handoff == handoff; });
        if (it != waiting_.end()) waiting_.erase(it);
        if (ctx.Done()) return Fail(ctx.Err());
        return Fail(misc::ErrPoolTimeout(cfg_.acquire_timeout));
      }
      // Sleeps until the earliest of the slice, the context deadline and give_up; with give_up 30
      // ms away and no deadline, it wakes after 30 ms.
      cv_.wait_until(lk, std::min({Clock::now() + kWaitSlice, ctx.Deadline(), give_up}));
    }
    // release left this connection counted as acquired, so the counts are already right.
    if (handoff->conn != nullptr) return Lease(this, std::move(handoff->conn));
    if (!handoff->may_connect) return Fail("closed pool");
  } else {
    // The slot is reserved under the lock before connecting, so concurrent callers cannot open
    // more than max_conns between them.
    ++total_;
    ++acquired_;
  }
  // A slot is reserved for this caller: open a connection in it.
  lk.unlock();
  // Connect time is the context's remaining time, capped at 5 s and floored at 1 ms: 2.5 s left
  // gives 2500 ms, and a past deadline gives 1 ms.
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
  if (ctx.Deadline() != Context::Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() - Context::Clock::now());
    timeout = std::clamp(left, std::chrono::milliseconds(1), timeout);
  }
  auto c = connect(timeout);
  if (c) return Lease(this, std::move(*c));
  // On failure the reserved slot is given back and passed to the next caller in line, if any.
  lk.lock();
  --total_;
  --acquired_;
  slotFreedLocked();
  return Fail(c.error());
}

std::optional<Result<Pool::Lease>> Pool::AcquireAsync(Waiter waiter, const IoContext* loop) {
  std::unique_lock lk(mu_);
  if (closed_) return Result<Lease>(Fail("closed pool"));
  if (auto lease = takeIdle(lk, loop)) return Result<Lease>(std::move(*lease));
  if (closed_) return Result<Lease>(Fail("closed pool"));
  if (total_ < cfg_.max_conns) {
    ++total_;
    ++acquired_;
    // The slot is already counted; the maintainer opens the connection and calls the waiter.
    connecting_.push_back(std::move(waiter));
    // The maintainer's wait predicate checks connecting_, so this wakes it at once.
    maint_cv_.notify_all();
  } else {
    // The maintainer wakes at least once a period, and the timeout is
    // longer than that, so it needs no word of this waiter's deadline.
    ++waits_;
    // A null handoff marks this entry as asynchronous; turnAwayLateWaiters compares give_up
    // against the current time.
    waiting_.push_back(Waiting{std::move(waiter), nullptr, Clock::now() + cfg_.acquire_timeout});
  }
  return std::nullopt;
}

// Hands the 503 to asynchronous waiters whose time ran out.  Blocking ones
// see their own deadline.
void Pool::turnAwayLateWaiters(std::unique_lock<std::mutex>& lk) {
  const Clock::time_point now = Clock::now();
  // Late waiters are collected under the lock and called after it is released, since a callback
  // may re-enter the pool (AcquireAsync, or a Lease going back through release), and mu_ is not
  // recursive.
  std::vector<Waiter> late;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->async && it->give_up <= now) {
      late.push_back(std::move(it->async));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  if (late.empty()) return;
  lk.unlock();
  for (Waiter& w : late) w(Fail(misc::ErrPoolTimeout(cfg_.acquire_timeout)));
  lk.lock();
}

Clock::time_point Pool::nextGiveUpLocked() const {
  // Waiters queue in order and share one timeout: the first is the earliest.
  for (const Waiting& w : waiting_) {
    // Blocking entries are skipped; with the first asynchronous entry due in 3 s, the maintainer
    // still wakes after its 1 s period.
    if (w.async) return w.give_up;
  }
  return Clock::time_point::max();
}

void Pool::slotFreedLocked() {
  // A freed slot goes to the first caller in line, counted as total and acquired on its behalf: a
  // blocking caller opens its own connection, and an asynchronous one is queued for the
  // maintainer.
  if (waiting_.empty() || closed_) return;
  Waiting w = std::move(waiting_.front());
  waiting_.pop_front();
  ++total_;
  ++acquired_;
  if (w.handoff) {
    w.handoff->may_connect = true;
    cv_.notify_all();
  } else {
    connecting_.push_back(std::move(w.async));
    maint_cv_.notify_all();
  }
}

void Pool::handOverLocked(std::unique_ptr<PgConn> conn, std::unique_lock<std::mutex>& lk) {
  // The entry is taken off the queue before the lock can be dropped, so no other thread can hand a
  // second connection to the same caller.
  Waiting w = std::move(waiting_.front());
  waiting_.pop_front();
  conn->Touch();
  if (w.handoff) {
    w.handoff->conn = std::move(conn);
    cv_.notify_all();
    return;
  }
  lk.unlock();
  // The callback runs without the lock, because it may call back into the pool.
  w.async(Lease(this, std::move(conn)));
  lk.lock();
}

void Pool::release(std::unique_ptr<PgConn> conn) {
  // Health and age are checked before locking, so a slow check does not hold up other callers.
  bool keep = conn->Healthy() && !expired(*conn, Clock::now());
  if (!keep) conn.reset();  // closed outside the lock
  std::unique_lock lk(mu_);
  if (keep && !closed_ && !waiting_.empty()) {
    // Straight to the first in line; it stays acquired.
    handOverLocked(std::move(conn), lk);
    return;
  }
  --acquired_;
  if (keep && !closed_) {
    conn->Touch();
    // Pushed at the back, where takeIdle looks first, so the most recently used connections are
    // reused.
    idle_.push_back(std::move(conn));
    return;
  }
  --total_;
  // The slot this connection held is handed to the next caller in line.
  slotFreedLocked();
  lk.unlock();
  // The pool closed while the connection was on loan.
  conn.reset();
}

Pool::Stat Pool::Stats() const {
  std::lock_guard lk(mu_);
  return Stat{acquired_, total_, static_cast<int>(idle_.size()), waits_};
}

void Pool::Close() {
  // The maintainer is joined before mu_ is taken, since it locks mu_ itself and joining while
  // holding mu_ could deadlock.
  if (maintainer_.joinable()) {
    maintainer_.request_stop();
    maint_cv_.notify_all();
    maintainer_.join();
  }
  std::deque<std::unique_ptr<PgConn>> drop;
  std::vector<Waiter> refused;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Idle connections are moved into drop and closed when it goes out of scope, after the lock is
    // released.
    total_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    for (Waiter& w : connecting_) {
      // Each connecting_ entry had a slot counted as total and acquired, so both counts are taken
      // back.
      --total_;
      --acquired_;
      refused.push_back(std::move(w));
    }
    connecting_.clear();
    for (Waiting& w : waiting_) {
      if (w.async) refused.push_back(std::move(w.async));
    }
    // Only asynchronous entries are removed here; blocking callers are woken below, see closed_,
    // and leave with "closed pool" on their own.
    std::erase_if(waiting_, [](const Waiting& w) { return !w.handoff; });
  }
  cv_.notify_all();
  for (Waiter& w : refused) w(Fail("closed pool"));
}

void Pool::connectForWaiters(std::unique_lock<std::mutex>& lk, const std::stop_token& stop) {
  // Connections are opened one at a time without the lock; each success goes to the front waiter,
  // whose slot is already counted.
  while (!connecting_.empty() && !closed_ && !stop.stop_requested()) {
    lk.unlock();
    auto c = connect(kConnectTimeout);
    lk.lock();
    // Close emptied connecting_ and released the counts, so a connection opened meanwhile is
    // closed when c goes out of scope.
    if (connecting_.empty()) return;  // Close took them
    if (c) {
      Waiter w = std::move(connecting_.front());
      connecting_.pop_front();
      lk.unlock();
      w(Lease(this, std::move(*c)));
      lk.lock();
      continue;
    }
    // Every waiter queued for a new connection would meet the same error.
    std::deque<Waiter> failed;
    failed.swap(connecting_);
    total_ -= static_cast<int>(failed.size());
    acquired_ -= static_cast<int>(failed.size());
    lk.unlock();
    for (Waiter& w : failed) w(Fail(c.error()));
    lk.lock();
    // Each freed slot goes to one waiting caller; asynchronous ones land back in connecting_, so
    // the loop tries again for them.
    for (size_t i = 0; i < failed.size(); ++i) slotFreedLocked();
  }
}

void Pool::maintain(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    // Wakes on the period, on the earliest asynchronous give_up, on a stop request, or as soon as
    // connecting_ is non-empty.
    maint_cv_.wait_until(lk, stop, std::min(Clock::now() + kMaintainPeriod, nextGiveUpLocked()),
                         [this] { return !connecting_.empty(); });
    if (stop.stop_requested() || closed_) return;
    turnAwayLateWaiters(lk);
    connectForWaiters(lk, stop);
    // Close connections past their lifetime or idle too long (keeping the
    // minimum), oldest idle first.
    auto now = Clock::now();
    std::vector<std::unique_ptr<PgConn>> drop;
    for (auto it = idle_.begin(); it != idle_.end();) {
      // total_ > min_conns is re-evaluated for each connection as total_ falls; with min 2, total
      // 4 and three idle too long, only two are closed.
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
    // Dropped connections are closed without the lock.
    drop.clear();
    lk.lock();
    while (!stop.stop_requested() && !closed_ && total_ < cfg_.min_conns) {
      // The slot is counted before unlocking, so no concurrent Acquire can push total_ past
      // max_conns while this connect runs.
      ++total_;
      lk.unlock();
      auto c = connect(kConnectTimeout);
      lk.lock();
      if (!c) {
        --total_;
        // A failed connect stops the refill until the next wake instead of retrying at once.
        break;
      }
      if (!waiting_.empty() && !closed_) {
        // Someone queued while it was being opened: it is theirs.
        ++acquired_;
        handOverLocked(std::move(*c), lk);
        continue;
      }
      (*c)->Touch();
      // New connections go to the front, behind the recently used ones that takeIdle takes from
      // the back.
      idle_.push_front(std::move(*c));
    }
  }
}

}  // namespace pelk::db::pg
