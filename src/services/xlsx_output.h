// The XLSX branch of the DML endpoint: a ZIP archive of workbooks streamed
// straight onto the response.
#pragma once

#include <string>

#include "db/db.h"
#include "http/request.h"
#include "query/query.h"

namespace pelk::services {

// Sets the download headers and runs the select into an archive of workbooks
// of at most 1 000 000 rows each; the archive is closed on every path.
void serveXlsx(db::DB& db, const db::Pairs& pairs, const query::BuiltQuery& q, const std::string& table,
               http::Request& r, http::ResponseWriter& w);

}  // namespace pelk::services
