// The periodic reload of a routine catalogue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "db/db.h"
#include "misc/context.h"

namespace pelk::db {

// Calls db.ReloadCache(ctx) every `interval_seconds`, the first time one
// interval after the start, until `ctx` ends; a failed reload is logged and
// the timer goes on.  Blocks the calling thread: adapters run it on a thread
// of their own.  Returns at once when the interval is not positive, and
// promptly (not at the next tick) when the context is cancelled.
void reloadCacheTimer(DB& db, const Context& ctx, int64_t interval_seconds);

// reloadCacheTimer on a thread of its own, for an adapter to own: it ends
// when the context given to Start is cancelled, at Stop, or when the timer
// is destroyed.  Start and Stop come from one thread at a time (the
// adapter's InitCache and Close); the adapter stops the timer before it
// closes what ReloadCache uses.
class ReloadTimer {
 public:
  ReloadTimer() = default;
  ReloadTimer(const ReloadTimer&) = delete;
  ReloadTimer& operator=(const ReloadTimer&) = delete;
  ~ReloadTimer() { Stop(); }

  // Starts reloading `db` every `interval_seconds`; does nothing when the
  // interval is not positive or the timer runs already.
  void Start(DB& db, const Context& ctx, int64_t interval_seconds);
  // Ends the timer and waits for its thread; a later Start does nothing.
  void Stop();

 private:
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> rootStop_;
  std::jthread thread_;
};

}  // namespace pelk::db
