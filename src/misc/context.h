// A request or task context: a cancellation signal plus an optional deadline.
// Copies share the same stop state.  Safe to share between threads.
#pragma once

#include <chrono>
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

}  // namespace pelk
