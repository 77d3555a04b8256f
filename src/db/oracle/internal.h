// Pieces of the Oracle adapter shared by its source files.  Not for use
// outside src/db/oracle.
#pragma once

#include "db/db.h"
#include "db/odbc/conn.h"

namespace pelk::db::oracle {

// Stores the header pairs in PELK_VARIABLES in one round trip ("PELK018"
// "Error save http request headers" on failure).  With `clear_response` the
// response values an earlier request on this session may have left are set
// to NULL as well.
Status storePairs(const Context& ctx, odbc::Conn& conn, const Pairs& pairs, bool clear_response);

}  // namespace pelk::db::oracle
