// Running a tool: each tool call is served by the datasource's own RPC or
// DML endpoint handler, on a request derived from the MCP request, and its
// HTTP answer becomes the tool result.  So a tool call binds, checks,
// builds its statement, stores the request in the database session, maps
// its errors and shows them by the error mode exactly as the endpoint does
// for the same call; nothing of that is done twice.
//
// The derived request carries the MCP request's headers (Authorization
// among them, so the routine sees who called), with Content-Type set for
// the JSON it sends and without the headers that would change how the
// endpoint reads it (Prefer, X-Format, X-JParams); its path is the
// endpoint's own ("/pelk/{ds}/rpc/{routine}", "/pelk/{ds}/dml/{table}").
//
// Stateless; calls of many requests may run at once.
#pragma once

#include <functional>

#include "db/db.h"
#include "http/request.h"
#include "json/value.h"
#include "mcp/tools.h"
#include "misc/context.h"

namespace pelk::mcp {

using EndpointHandler = std::function<void(db::DB&, http::Request&, http::ResponseWriter&)>;

// The handlers of the RPC and DML endpoints.
struct Endpoints {
  EndpointHandler rpc;
  EndpointHandler dml;
};

// What one tool call runs with.
struct CallScope {
  db::DB& db;
  const http::Request& request;  // the MCP request
  Context ctx;                   // ends when the client leaves or cancels the call
  const Endpoints& endpoints;
  int64_t max_rows;
  bool structured;  // the agreed revision knows structuredContent
};

// The largest answer a tool call keeps; a larger one is refused as a tool error.
inline constexpr size_t kMaxAnswerBytes = 32u << 20;

// Runs `tool` of `tools` with the arguments object `args` and answers the
// tools/call result: the answer as content ("isError" set when the call
// failed, with the public error JSON as its text), plus
// "structuredContent" where the answer is a JSON object.  Arguments the
// tool does not take are a tool error as well.
Value CallTool(const Tool& tool, const ToolSet& tools, const Map& args, const CallScope& scope);

}  // namespace pelk::mcp
