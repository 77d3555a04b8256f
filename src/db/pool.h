// A small generic connection pool.
//
// `Pool<Conn>` opens connections through a factory, lends them out one request
// at a time and takes them back through an RAII `Lease`, so a connection
// returns on every path, error or not.  It keeps at most `max_idle` idle
// connections, never has more than `max_open` open at once (<= 0: no limit),
// closes a connection once it has lived `max_lifetime` and an idle one after
// `max_idle_time`.  A caller waits at most `acquire_timeout` for a connection
// to come free, then gets the 503 "PELK060".  A background cleaner closes
// expired idle connections even when no request comes.  Safe to share between
// threads; a leased connection belongs to its lease holder alone.  Leases must
// not outlive the pool.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "db/pool_stats.h"
#include "misc/context.h"
#include "misc/errors.h"
#include "misc/result.h"

namespace pelk::db {

struct PoolSettings {
  int64_t max_open = 0;  // <= 0: unlimited
  int64_t max_idle = 0;  // <= 0: no idle connection is kept
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(10);
  std::chrono::steady_clock::duration max_idle_time = std::chrono::minutes(90);
  std::chrono::milliseconds acquire_timeout{30000};
};

// How long the start-up ping may take.
inline constexpr std::chrono::seconds kPingTimeout{5};

template <typename Conn>
class Pool {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens one connection; called without the pool's lock held.
  using Opener = std::function<Result<std::unique_ptr<Conn>>(const Context&)>;
  // Whether a connection coming back may be lent out again (e.g. no transaction left open).
  using Checker = std::function<bool(Conn&)>;

  // Borrowed connection; gives it back to the pool when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& o) noexcept { *this = std::move(o); }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Release();
        pool_ = std::exchange(o.pool_, nullptr);
        entry_ = std::move(o.entry_);
        broken_ = std::exchange(o.broken_, false);
      }
      return *this;
    }
    ~Lease() { Release(); }

    Conn& operator*() const { return *entry_.conn; }
    Conn* operator->() const { return entry_.conn.get(); }
    // The connection is closed instead of being returned to the pool.
    void MarkBroken() { broken_ = true; }

   private:
    friend class Pool;
    struct Entry {
      std::unique_ptr<Conn> conn;
      Clock::time_point created;
      Clock::time_point returned;
    };
    Lease(Pool* pool, Entry entry) : pool_(pool), entry_(std::move(entry)) {}
    void Release() {
      if (pool_ != nullptr) std::exchange(pool_, nullptr)->Put(std::move(entry_), broken_);
    }

    Pool* pool_ = nullptr;
    Entry entry_;
    bool broken_ = false;
  };

  Pool(PoolSettings settings, Opener open, Checker reusable = nullptr)
      : settings_(Normalize(settings)), open_(std::move(open)), reusable_(std::move(reusable)) {
    cleaner_ = std::jthread([this](std::stop_token st) { CleanLoop(st); });
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { Close(); }

  // A connection, reusing an idle one when possible.  Waits for a free slot
  // while `max_open` are in use; fails with ctx.Err() when the context ends
  // first, "PELK060" when `acquire_timeout` passes first, "sql: database is
  // closed" after Close, or the opener's error.
  Result<Lease> Acquire(const Context& ctx) {
    std::vector<std::unique_ptr<Conn>> expired;
    std::unique_lock lock(mu_);
    bool waited = false;
    const Clock::time_point give_up = Clock::now() + settings_.acquire_timeout;
    for (;;) {
      if (closed_) return Fail("sql: database is closed");
      if (ctx.Done()) return Fail(ctx.Err());
      if (waited && Clock::now() >= give_up) return Fail(misc::ErrPoolTimeout(settings_.acquire_timeout));
      Clock::time_point now = Clock::now();
      while (!idle_.empty()) {
        typename Lease::Entry e = std::move(idle_.back());
        idle_.pop_back();
        if (Expired(e, now)) {
          expired.push_back(std::move(e.conn));
          --open_count_;
          continue;
        }
        ++in_use_;
        lock.unlock();
        return Lease(this, std::move(e));
      }
      if (settings_.max_open <= 0 || open_count_ < settings_.max_open) break;
      if (!waited) ++waits_;
      waited = true;
      Wait(lock, ctx, give_up);
    }
    ++open_count_;
    ++in_use_;
    lock.unlock();
    expired.clear();  // closes outside the lock

    Result<std::unique_ptr<Conn>> conn = open_(ctx);
    if (!conn) {
      std::lock_guard relock(mu_);
      --open_count_;
      --in_use_;
      cv_.notify_all();
      return Fail(conn.error());
    }
    Clock::time_point now = Clock::now();
    return Lease(this, typename Lease::Entry{std::move(*conn), now, now});
  }

  // Acquires a connection within kPingTimeout of `ctx` and runs `ping` on it.
  Status Ping(const Context& ctx, const std::function<Status(Conn&, const Context&)>& ping) {
    Context pctx = ctx.WithDeadline(Clock::now() + kPingTimeout);
    Result<Lease> lease = Acquire(pctx);
    if (!lease) return Fail(lease.error());
    Status st = ping(**lease, pctx);
    if (!st) lease->MarkBroken();
    return st;
  }

  // Closes the idle connections and refuses further acquisitions; leased
  // connections are closed when they come back.  Safe to call twice.
  void Close() {
    std::deque<typename Lease::Entry> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_count_ -= static_cast<int64_t>(idle.size());
    }
    cv_.notify_all();
    cleaner_.request_stop();
    if (cleaner_.joinable() && cleaner_.get_id() != std::this_thread::get_id()) cleaner_.join();
  }

  PoolStats GetStats() const {
    std::lock_guard lock(mu_);
    return PoolStats{
        .open = open_count_, .in_use = in_use_, .idle = static_cast<int64_t>(idle_.size()), .waits = waits_};
  }

  const PoolSettings& Settings() const { return settings_; }

 private:
  static PoolSettings Normalize(PoolSettings s) {
    // More idle connections than open ones could never be kept.
    if (s.max_open > 0 && s.max_idle > s.max_open) s.max_idle = s.max_open;
    return s;
  }

  bool Expired(const typename Lease::Entry& e, Clock::time_point now) const {
    return now - e.created >= settings_.max_lifetime || now - e.returned >= settings_.max_idle_time;
  }

  // Waits until a connection may be free, the pool closes, the context ends
  // or `give_up` passes; the caller re-checks which.  The stop-token
  // overloads cannot lose a cancellation that races with going to sleep.
  void Wait(std::unique_lock<std::mutex>& lock, const Context& ctx, Clock::time_point give_up) {
    auto ready = [this] {
      return closed_ || !idle_.empty() || settings_.max_open <= 0 || open_count_ < settings_.max_open;
    };
    cv_.wait_until(lock, ctx.StopToken(), std::min(ctx.Deadline(), give_up), ready);
  }

  void Put(typename Lease::Entry e, bool broken) {
    bool keep = !broken && (!reusable_ || reusable_(*e.conn));
    Clock::time_point now = Clock::now();
    std::unique_ptr<Conn> drop;
    {
      std::lock_guard lock(mu_);
      --in_use_;
      e.returned = now;
      if (keep && !closed_ && !Expired(e, now) && static_cast<int64_t>(idle_.size()) < settings_.max_idle) {
        idle_.push_back(std::move(e));
      } else {
        drop = std::move(e.conn);
        --open_count_;
      }
    }
    cv_.notify_all();
  }

  void CleanLoop(std::stop_token st) {
    auto interval = std::min(settings_.max_lifetime, settings_.max_idle_time);
    interval = std::max<Clock::duration>(interval, std::chrono::seconds(1));
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    for (;;) {
      cv.wait_for(lock, st, interval, [] { return false; });
      if (st.stop_requested()) return;
      std::vector<std::unique_ptr<Conn>> expired;
      {
        std::lock_guard g(mu_);
        Clock::time_point now = Clock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
          if (Expired(*it, now)) {
            expired.push_back(std::move(it->conn));
            it = idle_.erase(it);
            --open_count_;
          } else {
            ++it;
          }
        }
      }
    }
  }

  const PoolSettings settings_;
  const Opener open_;
  const Checker reusable_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<typename Lease::Entry> idle_;
  int64_t open_count_ = 0;
  int64_t in_use_ = 0;
  uint64_t waits_ = 0;
  bool closed_ = false;
  std::jthread cleaner_;
};

}  // namespace pelk::db
