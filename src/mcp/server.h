// The MCP endpoint, POST /pelk/{datasource}/mcp: the Model Context
// Protocol over its Streamable HTTP transport, so that AI agents can list
// a datasource's routines and tables as tools and call them.
//
// Every POST is answered at once with one JSON document (no server stream:
// a GET on the path is 405).  JSON-RPC requests get their answers; a body
// of notifications or responses only gets 202.  `initialize` agrees on a
// protocol revision and opens a session (Mcp-Session-Id); a DELETE with the
// session's id ends it.  A request without a session id is served too,
// speaking the revision of its MCP-Protocol-Version header (2025-03-26
// without one, as the transport rules say).
//
// Browser requests are checked: a request with an Origin header is refused
// (403) unless the CORS policy allows that origin, so that a page a user
// visits cannot drive a gateway on the user's network.
//
// Tools come from the catalogue snapshots of openapi::Documents, so the
// next tools/list after a catalogue reload (timer, notification, reload
// endpoint) shows the new list.  The server never pushes list changes and
// says so (tools.listChanged false).
//
// Safe to share between threads: one Server serves every datasource.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/db.h"
#include "http/cors.h"
#include "http/request.h"
#include "mcp/calls.h"
#include "mcp/jsonrpc.h"
#include "mcp/sessions.h"
#include "mcp/tools.h"
#include "openapi/service.h"

namespace pelk::mcp {

// The protocol revisions served, newest first.
inline constexpr const char* kRevisions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

struct Options {
  std::string version;                       // the gateway's, for serverInfo
  bool allow_writes = false;                 // offer insert_rows, update_rows and delete_rows
  int64_t max_rows = 1000;                   // the largest limit read_rows takes
  std::shared_ptr<const http::CorsPolicy> cors;  // origins allowed; none: every Origin is refused
  Endpoints endpoints;                       // the RPC and DML handlers the tools call
};

class Server {
 public:
  // `docs` must hold a catalogue for every datasource served.
  Server(std::shared_ptr<openapi::Documents> docs, Options opts) : docs_(std::move(docs)), opts_(std::move(opts)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves a POST or DELETE on `db`'s endpoint.  HTTP faults (origin,
  // session, media type, revision) are answered through handleError;
  // protocol faults as JSON-RPC errors.
  void Serve(db::DB& db, http::Request& r, http::ResponseWriter& w);

  // Answers the messages of one POST body: the JSON text to send (empty
  // when nothing is to be answered) and its HTTP status.  `session` is the
  // request's session id ("" for none) and `revision` the revision it
  // speaks.  Exposed for tests.
  struct Answer {
    int status = 200;
    std::string body;
    std::string session;  // a session opened by initialize
  };
  Answer Handle(db::DB& db, http::Request& r, const std::string& session, const std::string& revision);

  Sessions& sessions() { return sessions_; }

 private:
  struct Exchange;
  Value dispatch(Exchange& ex, const Message& m);
  Value initialize(Exchange& ex, const Value& id, const Map& params);
  Value callTool(Exchange& ex, const Value& id, const Map& params);
  // The tools of `db`, built again when its catalogue changed.
  std::shared_ptr<const ToolSet> tools(db::DB& db);

  std::shared_ptr<openapi::Documents> docs_;
  Options opts_;
  Sessions sessions_;
  std::mutex tools_mu_;
  std::map<std::string, std::pair<std::shared_ptr<const openapi::Source>, std::shared_ptr<const ToolSet>>> tools_;
};

// Whether `revision` is one of kRevisions.
bool Supported(std::string_view revision);

}  // namespace pelk::mcp
