// A pool of PostgreSQL connections of our own.
//
// At most max_conns connections are open; at least min_conns are kept open by
// a maintenance task; a connection is replaced after max_conn_lifetime and
// closed after max_conn_idle_time idle.  A connection that broke (server
// restart, lost socket, unfinished exchange) is dropped when it comes back or
// when it is found dead in the idle list, so the pool heals itself once the
// server is reachable again.  Callers waiting for a connection are served in
// the order they came, whether they wait on their thread or asked for a
// callback, and wait at most acquire_timeout: then they get the 503
// "PELK060".  Safe to share between threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>

#include "db/postgres/conn.h"

namespace pelk::db::pg {

class Pool {
 public:
  // Opens the first connection under a 5-second timeout (proving the server
  // answers) and starts the maintenance task.  Returns the connection error.
  static Result<std::unique_ptr<Pool>> New(PoolConfig cfg);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection on loan; goes back to the pool when destroyed.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<PgConn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease();
    PgConn* operator->() const { return conn_.get(); }
    PgConn& operator*() const { return *conn_; }

   private:
    Pool* pool_;
    std::unique_ptr<PgConn> conn_;
  };

  // Waits for a free connection (opening one when the pool may grow) until
  // `ctx` ends or acquire_timeout passes.  Errors: the connect error, the
  // context's error, "PELK060", "closed pool".
  Result<Lease> Acquire(const Context& ctx);

  // Acquire without waiting on the caller's thread.  Returns the outcome when
  // it is known at once (an idle connection, "closed pool"); otherwise queues
  // `waiter` and returns nothing.  The waiter is then called exactly once
  // with a connection or the error that kept one from it (the connect error,
  // "PELK060", "closed pool"), on the thread that gave a connection back or
  // on the pool's own thread, which opens connections for queued waiters and
  // turns away those whose time ran out.
  using Waiter = std::function<void(Result<Lease>)>;
  // Among idle connections, one whose socket waits on `loop` is preferred.
  std::optional<Result<Lease>> AcquireAsync(Waiter waiter, const IoContext* loop = nullptr);

  struct Stat {
    int acquired = 0;  // in use
    int total = 0;     // being opened + in use + idle
    int idle = 0;
    uint64_t waits = 0;  // acquisitions that found the pool full and queued, since start
  };
  Stat Stats() const;

  // Closes idle connections and stops the maintenance task; connections on
  // loan are closed when they come back.
  void Close();

  const PoolConfig& Config() const { return cfg_; }

 private:
  explicit Pool(PoolConfig cfg) : cfg_(std::move(cfg)) {}
  // A blocking caller in line; the releasing side fills it in.
  struct Handoff {
    std::unique_ptr<PgConn> conn;
    bool may_connect = false;  // a slot is reserved for it: it opens its own
  };
  struct Waiting {
    Waiter async;
    std::shared_ptr<Handoff> handoff;
    Clock::time_point give_up;  // an asynchronous waiter's
  };

  void release(std::unique_ptr<PgConn> conn);
  // Gives a connection counted as acquired to the first caller in line
  // (there must be one); the lock is held again on return.
  void handOverLocked(std::unique_ptr<PgConn> conn, std::unique_lock<std::mutex>& lk);
  std::optional<Lease> takeIdle(std::unique_lock<std::mutex>& lk, const IoContext* loop = nullptr);
  void slotFreedLocked();
  void connectForWaiters(std::unique_lock<std::mutex>& lk, const std::stop_token& stop);
  void turnAwayLateWaiters(std::unique_lock<std::mutex>& lk);
  Clock::time_point nextGiveUpLocked() const;
  Result<std::unique_ptr<PgConn>> connect(std::chrono::milliseconds timeout);
  bool expired(const PgConn& c, Clock::time_point now) const;
  void maintain(std::stop_token stop);

  PoolConfig cfg_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable_any maint_cv_;
  std::deque<std::unique_ptr<PgConn>> idle_;
  std::deque<Waiting> waiting_;     // for a connection to come back
  std::deque<Waiter> connecting_;   // a slot reserved; the maintainer opens it
  int total_ = 0;
  int acquired_ = 0;
  uint64_t waits_ = 0;
  bool closed_ = false;
  std::jthread maintainer_;
};

// Timeout of opening a connection and of the start-up ping.
inline constexpr std::chrono::seconds kConnectTimeout{5};

}  // namespace pelk::db::pg
