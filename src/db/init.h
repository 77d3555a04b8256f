// Creating the adapter of a configured datasource.
#pragma once

#include "config/config.h"
#include "db/db.h"
#include "db/pool.h"

namespace pelk::db {

// The generic pool settings of a datasource: at most `maxCons` open (none
// means no limit), at most `minCons` idle, connections replaced after ten
// minutes of life and closed after an hour and a half idle.
PoolSettings poolSettings(const config::Datasource& ds);

// Builds the adapter for the datasource's `dbType` (matched without regard to
// case) with its pool, which has answered a ping.  A kind without an adapter
// in this build fails with "no adapter for datasource type %s"; any other
// failure is the adapter's own error, unchanged.
Result<DBPtr> InitDB(const config::Datasource& ds);

}  // namespace pelk::db
