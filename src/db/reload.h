// The periodic reload of a routine catalogue.
#pragma once

#include <cstdint>

#include "db/db.h"
#include "misc/context.h"

namespace pelk::db {

// Calls db.ReloadCache(ctx) every `interval_seconds`, the first time one
// interval after the start, until `ctx` ends; a failed reload is logged and
// the timer goes on.  Blocks the calling thread: adapters run it on a thread
// of their own.  Returns at once when the interval is not positive, and
// promptly (not at the next tick) when the context is cancelled.
void reloadCacheTimer(DB& db, const Context& ctx, int64_t interval_seconds);

}  // namespace pelk::db
