// Pieces of the SQL Server adapter shared by its source files.  Not for use
// outside src/db/mssql.
#pragma once

#include "db/db.h"
#include "db/odbc/conn.h"

namespace pelk::db::mssql {

// Stores the request's header pairs on the session and clears the response
// values an earlier call on it may have left: through the session context
// when `session_context`, else in a new #session_context table.  A session
// context value holds 4 000 characters: a longer one fails the call, or
// with `clear_long` is stored as NULL (a DML statement then reads no
// headers rather than failing, and never an earlier request's).  Errors:
// "PELK018" (a pair), "PELK030" (the table).
Status storePairs(const Context& ctx, odbc::Conn& conn, const Pairs& pairs, bool session_context, bool clear_long);

}  // namespace pelk::db::mssql
