/*
 * Connects a datasource's table permissions to the DML endpoint. TablePermissionsOf builds the
 * checker, and HandlePermittedDml consults it for each request and passes allowed ones to
 * HandleDml.
 */
#include "services/dml_access.h"

#include "auth/verifier.h"
#include "misc/errors.h"
#include "services/dml_handler.h"
#include "services/handle_error.h"

namespace pelk::services {

std::shared_ptr<auth::TablePermissions> TablePermissionsOf(db::DB& db, const config::Datasource& ds) {
  if (!ds.DmlTables) return nullptr;
  // The lambda holds db by reference, which is why db must outlive the result.
  return std::make_shared<auth::TablePermissions>(
      [&db](const Context& ctx, const std::string& name) { return db.ResolveTable(ctx, name); }, *ds.DmlTables);
}

void HandlePermittedDml(db::DB& db, auth::TablePermissions& permissions, http::Request& r, http::ResponseWriter& w) {
  const std::string table = r.PathParam("table");
  // A request without a caller is checked under the anonymous role.
  const std::string role = r.caller ? r.caller->role : std::string(auth::Verifier::kAnonymous);
  const std::string_view operation = auth::OperationOf(r.method);
  auto decision = permissions.Check(r.ctx, table, role, operation);
  if (!decision) {
    // A failed check is answered as a DML error, not as a refusal.
    handleDmlError(decision.error(), w);
    return;
  }
  switch (*decision) {
    case auth::TablePermissions::Decision::kUnknownTable:
      handleError(misc::ErrTableNotFound(table), w);
      return;
    case auth::TablePermissions::Decision::kForbidden:
      handleError(misc::ErrOperationNotPermitted(role, std::string(operation), table), w);
      return;
    case auth::TablePermissions::Decision::kAllowed:
      break;
  }
  HandleDml(db, r, w);
}

}  // namespace pelk::services
