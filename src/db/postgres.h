// The PostgreSQL datasource adapter.
#pragma once

#include "config/config.h"
#include "db/db.h"

namespace pelk::db {

// Builds the adapter of a "postgresql" datasource: reads the pool settings
// from the datasource's connection string, opens the pool and proves the
// server answers within 5 seconds.  Errors: the connection string's parse
// error (a "maxCons" below 1 among them) or the connection error.
Result<DBPtr> NewPostgresDB(const config::Datasource& ds);

}  // namespace pelk::db
