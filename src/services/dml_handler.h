// The DML endpoint: turns the URL and body into one statement on one table
// and streams the rows out in the format the client asked for.
#pragma once

#include "db/db.h"
#include "http/request.h"
#include "query/query.h"

namespace pelk::services {

// GET selects, POST inserts, PUT and PATCH update, DELETE deletes.
void HandleDml(db::DB& db, http::Request& r, http::ResponseWriter& w);

// The return mode of a changing request: "full", "keys" or "".
std::string dmlReturnMode(const http::Request& r);

// The statement record of a built select that streams into `writer`.
db::Statement selectStatement(const db::Pairs& pairs, const query::BuiltQuery& q, exporter::RowWriter& writer);

}  // namespace pelk::services
