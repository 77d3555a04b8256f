// A request or task context: a cancellation signal plus an optional deadline.
// Copies share the same stop state.  Safe to share between threads.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "misc/result.h"

namespace pelk {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token stop, Clock::time_point deadline = Clock::time_point::max())
      : stop_(std::move(stop)), deadline_(deadline) {}

  // A context that is never cancelled and has no deadline.
  static Context Background() { return Context(); }

  // A copy of this context that also ends at `deadline`.
  Context WithDeadline(Clock::time_point deadline) const {
    return Context(stop_, deadline < deadline_ ? deadline : deadline_);
  }

  bool Cancelled() const { return stop_.stop_requested(); }
  bool Expired() const { return deadline_ != Clock::time_point::max() && Clock::now() >= deadline_; }
  bool Done() const { return Cancelled() || Expired(); }
  Clock::time_point Deadline() const { return deadline_; }
  const std::stop_token& StopToken() const { return stop_; }

  // The reason the context ended: "context canceled" or "context deadline exceeded".
  Error Err() const {
    if (Cancelled()) return Error("context canceled", ErrorKind::kCanceled);
    return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  }

 private:
  std::stop_token stop_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// Turns a cancelled context into a database client's own cancel while a
// blocking call runs: hold a CancelGuard around the call and let `on_cancel`
// call the client's cancel (PostgreSQL: PQcancel; SQLite: sqlite3_interrupt;
// ODBC: SQLCancel; Firebird: fb_cancel_operation; gRPC: TryCancel), so the
// database stops at once instead of at its next look at the context.
//
// `on_cancel` runs once, on the thread that cancels the context (for a client
// that went away, the server's cancel thread), while the guarded call is
// still blocked on its own thread: it must be safe to call from another
// thread, and it should only signal, not wait for the call to end.  When the
// context is already cancelled it runs in the constructor, before the call
// starts, where a client may ignore it: check ctx.Done() before starting the
// call as well.  A deadline does not trigger it.  The destructor waits for a
// running `on_cancel` to return, so whatever it touches may go right after
// the guard.  Neither copyable nor movable.
class CancelGuard {
 public:
  CancelGuard(const Context& ctx, std::function<void()> on_cancel) : cb_(ctx.StopToken(), std::move(on_cancel)) {}
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  std::stop_callback<std::function<void()>> cb_;
};

}  // namespace pelk
