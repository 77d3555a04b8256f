// The deadline of one connection, kept by one timer (internal to the http
// package).
//
// A connection waits for at most one thing with a deadline at a time: the
// rest of a request header, the next bytes of a body, the client taking an
// answer, or the next request on an idle keep-alive connection.  Setting a
// deadline only stores it, so that serving a request costs no timer operation
// and no system call: the timer wakes at least once per `tick` and, once the
// stored deadline has passed, reports it.  The tick is the shortest timeout
// in use, and every deadline is set that far ahead or more, so it never comes
// before the timer's next wake.
//
// Start, and the report, run on the connection's event loop; Set may be
// called from any thread.  The timer keeps only a weak reference to its
// connection: a connection that ends is not kept alive by it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/coarse_clock.h"

namespace pelk::http {

class ConnectionTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // What the connection is waiting for.
  enum class Wait : uint8_t { kNone, kHeader, kBody, kSend, kIdle };

  // `on_expired` is called on the loop with what was awaited when its
  // deadline passed, and only while `owner` lives.
  ConnectionTimer(boost::asio::io_context& loop, Clock::duration tick) : timer_(loop), tick_(tick) {}

  // The time deadlines are set from: the clock of the last kernel tick,
  // read several times per request; a deadline of seconds does not mind
  // starting a few milliseconds early.  The timer itself checks them
  // against the precise clock, so it never wakes before a deadline it then
  // finds still ahead.
  static Clock::time_point Now() { return common::CoarseNow(); }
  ConnectionTimer(const ConnectionTimer&) = delete;
  ConnectionTimer& operator=(const ConnectionTimer&) = delete;

  void Start(std::weak_ptr<void> owner, std::function<void(Wait)> on_expired);
  // Waits for `wait` until `at`, at least a tick from now; kNone clears the
  // deadline.
  void Set(Wait wait, Clock::time_point at);
  void Clear() { Set(Wait::kNone, Clock::time_point::max()); }
  Wait Awaited() const { return wait_.load(std::memory_order_relaxed); }

 private:
  void arm(Clock::time_point at);
  void onWake();

  boost::asio::steady_timer timer_;
  const Clock::duration tick_;
  std::weak_ptr<void> owner_;
  std::function<void(Wait)> on_expired_;
  std::atomic<Wait> wait_{Wait::kNone};
  std::atomic<int64_t> deadline_{INT64_MAX};  // ticks of Clock
};

}  // namespace pelk::http
