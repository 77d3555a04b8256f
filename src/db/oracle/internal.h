// Pieces of the Oracle adapter shared by its source files.  Not for use
// outside src/db/oracle.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/odbc/conn.h"
#include "db/rows.h"

namespace pelk::db::oracle {

// Stores the header pairs in PELK_VARIABLES in one round trip ("PELK018"
// "Error save http request headers" on failure).  With `clear_response` the
// response values an earlier request on this session may have left are set
// to NULL as well.
Status storePairs(const Context& ctx, odbc::Conn& conn, const Pairs& pairs, bool clear_response);

// Runs a query and calls `on_row` at each of its rows; the first error of
// the query, the cursor or `on_row` stops it and is returned.
Status eachRow(const Context& ctx, odbc::Conn& conn, std::string_view sql, const std::vector<odbc::Bind>& binds,
               const std::function<Status(const RowSet&)>& on_row);

}  // namespace pelk::db::oracle
