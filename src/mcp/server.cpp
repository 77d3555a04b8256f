/*
 * Serves the MCP HTTP endpoint of a datasource. Serve checks the Origin, the session, the revision
 * header and the content type, answers DELETE by closing the session, and passes the body to
 * Handle. Handle parses the body, refuses batches where the revision lacks them, and hands each
 * message to dispatch. dispatch answers initialize, ping, tools/list and tools/call and acts on
 * cancellation notifications; initialize opens the session that Serve returns in the
 * Mcp-Session-Id header. Tool sets are built per datasource from the catalogue and cached under
 * tools_mu_ until the catalogue object changes.
 */
#include "mcp/server.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/json.h"
#include "logger/logger.h"
#include "misc/errors.h"
#include "misc/handle_error.h"
#include "rpc/media_type.h"

namespace pelk::mcp {
namespace {

// The revision a request speaks when nothing says which.
constexpr const char* kDefaultRevision = "2025-03-26";

// Revisions compare as the dates they are.
bool atLeast(const std::string& revision, const char* since) { return revision >= since; }

Error fault(int status, const char* code, std::string message) {
  misc::ErrorWrapper w;
  w.Status = status;
  w.Code = code;
  w.Message = std::move(message);
  // A hint is attached only when the code has a public text.
  if (const misc::publicErrorText* t = misc::LookupPublic(code)) w.Hint = t->hint;
  return misc::Wrap(std::move(w));
}

std::string revisionList() {
  std::string out;
  // Example: two revisions A and B give "A, B".
  for (const char* r : kRevisions) out += out.empty() ? r : std::string(", ") + r;
  return out;
}

// The tool as a revision knows it: titles, output schemas and annotations
// came with later revisions.
Value definitionFor(const Tool& tool, const std::string& revision) {
  Value def = tool.definition;
  Map& m = def.AsMap();
  // Before 2025-03-26 annotations are erased; before 2025-06-18 outputSchema and title are erased
  // too.
  if (!atLeast(revision, "2025-03-26")) m.erase("annotations");
  if (!atLeast(revision, "2025-06-18")) {
    m.erase("outputSchema");
    m.erase("title");
  }
  return def;
}

}  // namespace

bool Supported(std::string_view revision) {
  // Only an exact match with an entry of kRevisions counts.
  return std::find(std::begin(kRevisions), std::end(kRevisions), revision) != std::end(kRevisions);
}

struct Server::Exchange {
  db::DB& db;
  http::Request& request;
  const std::string& session;
  const std::string& revision;
  std::string opened;  // the session an initialize opened
};

void Server::Serve(db::DB& db, http::Request& r, http::ResponseWriter& w) {
  // A request with no Origin header passes. One with an Origin must be allowed by the configured
  // CORS rules, and when none are configured every Origin is refused.
  if (r.headers.Has("Origin")) {
    std::string origin = r.headers.Get("Origin");
    if (!opts_.cors || !opts_.cors->Allows(origin)) {
      logger::Warn("mcp request from an origin not allowed", {{"datasource", db.Name()}, {"origin", origin}});
      misc::handleError(fault(403, "PELK075", fmt::format("Origin {} is not allowed", json::Quote(origin))), w);
      return;
    }
  }
  const std::string session = r.headers.Get("Mcp-Session-Id");
  auto unknownSession = [&] {
    misc::handleError(fault(404, "PELK076", fmt::format("MCP session {} not found", json::Quote(session))), w);
  };
  if (r.method == "DELETE") {
    // An empty session header, or a Close that fails for this session and datasource, is answered
    // with 404.
    if (session.empty() || !sessions_.Close(session, db.Name())) return unknownSession();
    w.WriteHeader(204);
    return;
  }

  std::string revision = r.headers.Get("Mcp-Protocol-Version");
  // The revision header is checked before the session is looked up, so an unsupported revision is
  // refused even on a known session.
  if (!revision.empty() && !Supported(revision)) {
    misc::handleError(fault(400, "PELK077", fmt::format("Unsupported MCP protocol version {}; this server speaks {}",
                                                        json::Quote(revision), revisionList())),
                      w);
    return;
  }
  if (!session.empty()) {
    auto agreed = sessions_.Touch(session, db.Name());
    if (!agreed) return unknownSession();
    // With a session and no revision header, the revision agreed at initialize is used; a header
    // sent alongside the session wins.
    if (revision.empty()) revision = *agreed;
  }
  // With neither a header nor a session, the default revision applies.
  if (revision.empty()) revision = kDefaultRevision;
  // A missing Content-Type is accepted; a present one must parse to application/json.
  if (r.headers.Has("Content-Type")) {
    auto type = rpc::ParseMediaType(r.headers.Get("Content-Type"));
    if (!type || type->type != "application/json") {
      misc::handleError(fault(415, "PELK053", "MCP messages are sent as application/json"), w);
      return;
    }
  }

  Answer answer = Handle(db, r, session, revision);
  // The session header is sent only when an initialize in this body opened a session.
  if (!answer.session.empty()) w.Header().Set("Mcp-Session-Id", answer.session);
  // An empty body is answered with the status alone, such as 202 when the body held only
  // notifications.
  if (answer.body.empty()) {
    w.WriteHeader(answer.status);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(answer.status);
  (void)w.Write(answer.body);
}

Server::Answer Server::Handle(db::DB& db, http::Request& r, const std::string& session, const std::string& revision) {
  Answer answer;
  auto encode = [&answer](const Value& v) { answer.body = json::Marshal(v).value_or(""); };
  auto in = ParseBody(r.body);
  if (!in) {
    answer.status = 400;
    encode(ErrorResponse(Value(), kParseError, "Parse error: " + in.error().Text()));
    return answer;
  }
  // Batches came with 2025-03-26 and went with the next revision.
  if (in->batch && revision != "2025-03-26") {
    answer.status = 400;
    encode(ErrorResponse(Value(), kInvalidRequest,
                         fmt::format("Invalid Request: protocol revision {} takes no batches", revision)));
    return answer;
  }
  Exchange ex{db, r, session, revision, {}};
  List answers;
  for (const Message& m : in->messages) {
    Value a;
    // An initialize inside a batch gets its own error, while the other messages of the batch are
    // still served.
    if (in->batch && m.kind == Message::Kind::kRequest && m.method == "initialize") {
      a = ErrorResponse(m.id, kInvalidRequest, "Invalid Request: initialize cannot be part of a batch");
    } else {
      a = dispatch(ex, m);
    }
    // Notifications and responses answer null and add nothing.
    if (!a.IsNull()) answers.push_back(std::move(a));
  }
  answer.session = ex.opened;
  if (answers.empty()) {
    answer.status = 202;
    return answer;
  }
  // A batch is answered with the array of its answers, in message order.
  if (in->batch) {
    encode(Value(std::move(answers)));
    return answer;
  }
  // A lone message that could not even be told apart as a request: the
  // input was refused as a whole.
  const Message& only = in->messages.front();
  // Example: a body that is just the number 5 has no id to read, so its error goes out with status
  // 400.
  if (only.kind == Message::Kind::kInvalid && only.id.IsNull()) answer.status = 400;
  encode(answers.front());
  return answer;
}

Value Server::dispatch(Exchange& ex, const Message& m) {
  switch (m.kind) {
    case Message::Kind::kResponse:
      return Value();
    case Message::Kind::kInvalid:
      return ErrorResponse(m.id, kInvalidRequest, "Invalid Request: " + m.error);
    case Message::Kind::kNotification:
      // Cancellation works only within a session; the request id is keyed with IdKey, as in
      // callTool, so the call in flight is found.
      if (m.method == "notifications/cancelled" && !ex.session.empty() && m.params.IsMap()) {
        auto it = m.params.AsMap().find("requestId");
        if (it != m.params.AsMap().end()) sessions_.Cancel(ex.session, IdKey(it->second));
      }
      return Value();
    case Message::Kind::kRequest:
      break;
  }
  // Params sent as an array are refused for requests, and absent params act as an empty object.
  if (m.params.IsList()) return ErrorResponse(m.id, kInvalidParams, "Invalid params: params must be an object");
  static const Map kNone;
  const Map& params = m.params.IsMap() ? m.params.AsMap() : kNone;
  logger::Debug("mcp request", {{"datasource", ex.db.Name()}, {"method", m.method}});
  if (m.method == "initialize") return initialize(ex, m.id, params);
  if (m.method == "ping") return ResultResponse(m.id, Value(Map{}));
  if (m.method == "tools/list") {
    // All tools go out in one page, so any non-null cursor is unknown.
    if (auto c = params.find("cursor"); c != params.end() && !c->second.IsNull()) {
      return ErrorResponse(m.id, kInvalidParams, "Invalid params: unknown cursor");
    }
    List defs;
    for (const Tool& t : tools(ex.db)->Tools()) defs.push_back(definitionFor(t, ex.revision));
    return ResultResponse(m.id, Value(Map{{"tools", Value(std::move(defs))}}));
  }
  if (m.method == "tools/call") return callTool(ex, m.id, params);
  return ErrorResponse(m.id, kMethodNotFound, "Method not found: " + m.method);
}

Value Server::initialize(Exchange& ex, const Value& id, const Map& params) {
  auto asked = params.find("protocolVersion");
  if (asked == params.end() || !asked->second.IsString()) {
    return ErrorResponse(id, kInvalidParams, "Invalid params: protocolVersion must be a string");
  }
  // A revision this server does not speak is answered with its latest;
  // the client then goes on with it or disconnects.
  std::string agreed = Supported(asked->second.AsString()) ? asked->second.AsString() : kRevisions[0];
  auto opened = sessions_.Open(ex.db.Name(), agreed);
  if (!opened) {
    logger::Error("mcp session not opened", {{"datasource", ex.db.Name()}, {"error", opened.error().Text()}});
    return ErrorResponse(id, kInternalError, "Internal error: no session could be opened");
  }
  ex.opened = *opened;
  std::string instructions = fmt::format(
      "Tools of the {} datasource \"{}\" of a pelk gateway: each stored routine is a tool taking its parameters "
      "by name.",
      ex.db.Type(), ex.db.Name());
  if (ex.db.DmlEnabled()) {
    instructions += " list_tables describes the tables and their columns; read_rows reads rows with filters";
    // Writes are named only when the options allow them.
    instructions += opts_.allow_writes ? "; insert_rows, update_rows and delete_rows change them." : ".";
  }
  Map info{{"name", Value("pelk")}, {"version", Value(opts_.version)}};
  // serverInfo gets a title only from revision 2025-06-18 on.
  if (atLeast(agreed, "2025-06-18")) info["title"] = Value("pelk: " + ex.db.Name());
  return ResultResponse(
      id, Value(Map{{"protocolVersion", Value(agreed)},
                    {"capabilities", Value(Map{{"tools", Value(Map{{"listChanged", Value(false)}})}})},
                    {"serverInfo", Value(std::move(info))},
                    {"instructions", Value(std::move(instructions))}}));
}

Value Server::callTool(Exchange& ex, const Value& id, const Map& params) {
  auto name = params.find("name");
  if (name == params.end() || !name->second.IsString()) {
    return ErrorResponse(id, kInvalidParams, "Invalid params: name must be a string");
  }
  // The shared_ptr keeps this set and its tools alive for the whole call, even if another request
  // rebuilds the cache.
  auto set = tools(ex.db);
  const Tool* tool = set->Find(name->second.AsString());
  if (tool == nullptr) return ErrorResponse(id, kInvalidParams, "Unknown tool: " + name->second.AsString());
  static const Map kNone;
  auto args = params.find("arguments");
  if (args != params.end() && !args->second.IsNull() && !args->second.IsMap()) {
    return ErrorResponse(id, kInvalidParams, "Invalid params: arguments must be an object");
  }

  // The call stops when the client leaves or cancels it.
  auto call = sessions_.Begin(ex.session, IdKey(id));
  // The callback passes the HTTP request's stop on to the call, and it is removed when callTool
  // returns.
  std::stop_callback left(ex.request.ctx.StopToken(), [&call] { call->Stop(); });
  // The call's context keeps the HTTP request's deadline but takes its stop from the call, so it
  // ends on a cancellation or when the client leaves. structuredContent is used from revision
  // 2025-06-18 on.
  CallScope scope{ex.db, ex.request, Context(call->Token(), ex.request.ctx.Deadline()), opts_.endpoints,
                  opts_.max_rows, atLeast(ex.revision, "2025-06-18")};
  const Map& arguments = args != params.end() && args->second.IsMap() ? args->second.AsMap() : kNone;
  // A failed tool is still a JSON-RPC result; only bad params are answered as JSON-RPC errors.
  return ResultResponse(id, CallTool(*tool, *set, arguments, scope));
}

std::shared_ptr<const ToolSet> Server::tools(db::DB& db) {
  std::shared_ptr<const openapi::Source> src = docs_->Catalogue(db.Name());
  if (!src) {
    // No catalogue was ever built (its first read failed): no tools yet.
    auto empty = std::make_shared<openapi::Source>();
    empty->Name = db.Name();
    empty->Kind = db.Type();
    src = std::move(empty);
  }
  // The lock covers reading and replacing the cache entry; the catalogue lookup happens before it.
  std::lock_guard lock(tools_mu_);
  auto& [built_from, built] = tools_[db.Name()];
  // The set is rebuilt when the catalogue pointer differs from the one it was built from. When no
  // catalogue exists, a fresh empty one is made on each call, so the set is rebuilt each time.
  if (built_from != src || !built) {
    built = ToolSet::Build(src, ToolOptions{opts_.allow_writes, opts_.max_rows});
    built_from = src;
  }
  return built;
}

}  // namespace pelk::mcp
