// The RPC endpoint: calls one stored routine per request and renders its
// result.  Stateless: one handler function serves every request of a
// datasource concurrently.
#pragma once

#include <memory>
#include <string_view>

#include "db/db.h"
#include "http/request.h"
#include "json/value.h"
#include "misc/result.h"

namespace pelk::services {

// Binds the request (path parameter "proc"), stores the request in the
// database session, runs the routine through `db`, applies the response
// headers and status it left, and writes its result.  Every failure is
// answered through handleError.
void HandleRpc(db::DB& db, http::Request& r, http::ResponseWriter& w);
// The same for the event loop: when `db` can call without holding a thread,
// binds the request here and answers through `out` once the database is
// done.  Returns false (nothing written) for a datasource that can't, and
// for uploads, which HandleRpc serves on a worker.
bool HandleRpcAsync(db::DB& db, const std::shared_ptr<http::Request>& r, const std::shared_ptr<http::Responder>& out);

// Writes a routine's result: null as "null", text and bytes through the two
// helpers below, anything else as JSON.  Returns "PELK013" without writing
// anything when the value cannot be encoded as JSON.
Status processResult(http::ResponseWriter& w, const Value& result);
// Empty text: nothing.  A JSON object text: as it is.  Other text: a JSON string.
void processStringResult(http::ResponseWriter& w, const std::string& result);
// Empty: nothing.  Otherwise the bytes unchanged, typed as JSON or octet-stream
// unless the routine chose a Content-Type.
void processBytesResult(http::ResponseWriter& w, const std::string& result);

// Whether the text (after leading white space) is one JSON object.
bool isJSONObject(std::string_view text);
// Whether the text is one JSON object or array.
bool isJSONObjectOrArray(std::string_view text);

}  // namespace pelk::services
