// Who may run what on a datasource's tables: the DML endpoint behind the
// datasource's "dmlTables", decided before the statement is built so that
// no SQL reaches the database for a refused request.
#pragma once

#include <memory>

#include "auth/permissions.h"
#include "config/config.h"
#include "db/db.h"
#include "http/request.h"

namespace pelk::services {

// The permissions of `db` from its datasource's "dmlTables" (in `ds`),
// matched by the names `db` resolves tables to; nullptr when it has none
// (every table the login sees is reachable, as without the setting).  `db`
// must outlive the result.
std::shared_ptr<auth::TablePermissions> TablePermissionsOf(db::DB& db, const config::Datasource& ds);

// HandleDml for a request the permissions allow.  A table that is not
// listed is answered as an unknown one (404 "PELK056"); an operation the
// caller's role (the gate's, else "anon") may not run, 403 "PELK072".
void HandlePermittedDml(db::DB& db, auth::TablePermissions& permissions, http::Request& r, http::ResponseWriter& w);

}  // namespace pelk::services
