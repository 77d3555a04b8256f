/*
 * Turns an MCP tool call into an HTTP request for the datasource's RPC or DML endpoint handler,
 * runs it against an in-memory answer, and shapes that answer into a tools/call result. CallTool
 * picks the path by tool kind. Routines post their arguments as a JSON body. list_tables reads the
 * tool set's catalogue and sends no request. The row tools check their arguments with tableArgs,
 * build an encoded query string and, for writes, a JSON body. derive copies the MCP request's
 * host, caller, headers and context onto each derived request, and capturedAnswer collects the
 * status and body so that failures, oversized answers and binary bodies each get their own result
 * form.
 */
#include "mcp/calls.h"

#include <algorithm>

#include <fmt/format.h>

#include "http/router.h"
#include "json/json.h"
#include "openapi/schemas.h"
#include "query/query.h"
#include "rpc/media_type.h"

namespace pelk::mcp {
namespace {

// An HTTP answer kept in memory, up to a limit.  It never reports itself
// started, so an error answered after some rows were written still sets its
// status; where that happened is remembered, so the error can be told from
// the rows before it.
class capturedAnswer final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status of 400 or more marks where in the body the error text begins; a later error
    // keeps that first mark, so ErrorText starts at the earliest error.
    if (status >= 400 && error_at_ == std::string::npos) error_at_ = body_.size();
    // The first status is kept unless an error follows, so a 200 written before a failure is
    // replaced by the failure, and an error status is replaced by any later error status.
    if (status_ == 0 || status >= 400) status_ = status;
  }
  bool Started() const override { return false; }
  // No WriteHeader call at all reads as 200.
  int StatusCode() const override { return status_ == 0 ? 200 : status_; }
  Status Write(std::string_view data) override {
    // Once over the limit, every later write fails too, even one that would fit, so the body never
    // has a gap. Example: 10 bytes short of the limit, a 20-byte write fails, and a 5-byte write
    // after it fails as well.
    if (overflow_ || body_.size() + data.size() > kMaxAnswerBytes) {
      overflow_ = true;
      // Stops the producer quietly: the tool result says what happened.
      return Fail(Error("the answer is too large", ErrorKind::kCanceled));
    }
    body_.append(data);
    return Ok();
  }
  Status Flush() override { return Ok(); }

  const std::string& Body() const { return body_; }
  std::string ContentType() const { return headers_.Get("Content-Type"); }
  bool Failed() const { return StatusCode() >= 400; }
  // The error answer's text (after whatever came before it).
  std::string_view ErrorText() const {
    std::string_view s(body_);
    // Without an error mark the whole body is the error text; trailing CR and LF are cut so the
    // text ends cleanly.
    if (error_at_ != std::string::npos) s.remove_prefix(error_at_);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  }
  bool Overflowed() const { return overflow_; }

 private:
  http::Headers headers_;
  std::string body_;
  int status_ = 0;
  size_t error_at_ = std::string::npos;
  bool overflow_ = false;
};

// A content list of one text item, the shape used by every result here that is not a binary
// resource.
Value textContent(std::string_view text) {
  return Value(List{Value(Map{{"type", Value("text")}, {"text", Value(text)}})});
}

// isError marks the tool as failed while the JSON-RPC call itself still answers with a result.
Value errorResult(std::string_view text) {
  return Value(Map{{"content", textContent(text)}, {"isError", Value(true)}});
}

// A JSON object as the result: its text, and the object itself where the
// revision takes structured content.
Value objectResult(Value object, const CallScope& scope) {
  auto text = json::Marshal(object);
  // A value that cannot be marshalled becomes a tool error rather than an empty text.
  if (!text) return errorResult("the result cannot be written as JSON: " + text.error().Text());
  Map out{{"content", textContent(*text)}};
  // The text copy is always sent, so clients of older revisions still see the data;
  // structuredContent is added only when the agreed revision knows it.
  if (scope.structured) out["structuredContent"] = std::move(object);
  return Value(std::move(out));
}

Value argumentError(std::string_view why) { return errorResult(fmt::format("invalid arguments: {}", why)); }

// The request an endpoint handler serves for a tool call.
http::Request derive(const CallScope& scope, std::string method, std::string path, std::string query,
                     std::optional<std::string> body) {
  const http::Request& mcp = scope.request;
  http::Request r;
  r.method = std::move(method);
  // raw_path is built by escaping the path, and path keeps the unescaped text, so both forms
  // describe the same target.
  r.raw_path = http::EscapePath(path);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  r.host = mcp.host;
  r.remote_addr = mcp.remote_addr;
  r.headers = mcp.headers;
  r.caller = mcp.caller;  // the token the gate verified on the MCP request
  // Headers that describe the MCP body or change how an endpoint reads the request or writes its
  // answer are dropped; runDml may set Prefer again afterwards.
  for (const char* h : {"Content-Type", "Content-Length", "Prefer", "X-Format", "X-Jparams"}) r.headers.Del(h);
  if (body) {
    // Content-Type is set only when a body is sent, so a GET carries none.
    r.headers.Set("Content-Type", "application/json");
    r.body = std::move(*body);
  }
  // The context is the tool call's own, so cancelling the call also stops the endpoint's work.
  r.ctx = scope.ctx;
  return r;
}

std::string basePath(const CallScope& scope) { return "/pelk/" + scope.db.Name(); }

// Percent-encodes everything but unreserved characters, so that no value
// can end its pair or start another.
void appendEncoded(std::string& out, std::string_view s) {
  // Example: "a b&c" becomes "a%20b%26c", so the ampersand cannot start a new pair.
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // Bytes are taken as unsigned, so a UTF-8 byte such as 0xC3 is written as %C3 and never as a
      // negative number.
      out += fmt::format("%{:02X}", c);
    }
  }
}

void appendPair(std::string& query, std::string_view key, std::string_view value) {
  // The & goes in only before the second and later pairs, so the query never starts with one.
  if (!query.empty()) query += '&';
  appendEncoded(query, key);
  query += '=';
  appendEncoded(query, value);
}

// The arguments of a table tool, checked against what the tool takes.
// The first fault is kept (Fault) and the reads after it answer nothing,
// so a caller reads everything and then checks once.
class tableArgs {
 public:
  // Any key not in allowed is a fault at construction, so a misspelled argument is refused before
  // any value is read.
  tableArgs(const Map& args, std::initializer_list<const char*> allowed) : args_(args) {
    for (const auto& [key, value] : args) {
      if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }) == allowed.end()) {
        fail(fmt::format("unknown argument {}", json::Quote(key)));
      }
    }
  }

  const std::optional<std::string>& Fault() const { return fault_; }

  std::string Table() {
    const Value* t = get("table");
    // On a fault the empty name is returned, and callers check Fault before they use it.
    if (t == nullptr || !t->IsString() || t->AsString().empty()) return fail("\"table\" must be a table name"), "";
    return t->AsString();
  }

  std::optional<std::string> Text(const char* key) {
    const Value* v = get(key);
    if (v == nullptr) return std::nullopt;
    // The comma form records the fault and returns nullopt in one statement.
    if (!v->IsString()) return fail(fmt::format("\"{}\" must be a string", key)), std::nullopt;
    return v->AsString();
  }

  std::optional<int64_t> Integer(const char* key, int64_t min) {
    const Value* v = get(key);
    if (v == nullptr) return std::nullopt;
    // Example: with min 1, a limit of 0 or 2.5 is a fault, while 1 passes.
    if (!v->IsInt() || v->AsInt() < min) {
      return fail(fmt::format("\"{}\" must be an integer of {} or more", key, min)), std::nullopt;
    }
    return v->AsInt();
  }

  // A JSON value that `check` accepts, or nullptr (a fault naming `what`
  // when present but refused).
  const Value* Json(const char* key, bool (*check)(const Value&), const char* what) {
    const Value* v = get(key);
    // An absent key is no fault here; callers that need the value check for nullptr themselves.
    if (v != nullptr && !check(*v)) return fail(fmt::format("\"{}\" must be {}", key, what)), nullptr;
    return v;
  }

  // The filters as URL query pairs: the DML endpoint's own grammar.  The
  // keys that are not filters there (select, order, limit...) are refused,
  // so no filter can change the statement's other parts.
  void Filters(std::string& query) {
    const Value* f = get("filters");
    if (f == nullptr) return;
    if (!f->IsMap()) return fail("\"filters\" must be an object");
    for (const auto& [column, cond] : f->AsMap()) {
      // An empty column is refused too, since it would give a pair with no key.
      if (column.empty() || query::isReservedKey(column)) {
        return fail(fmt::format("{} is not a filter key", json::Quote(column)));
      }
      // An empty list is refused because it would add no pair and so no condition. Example:
      // {"id":["a","b"]} becomes id=a&id=b, one pair per string.
      bool strings = cond.IsString() || (cond.IsList() && !cond.AsList().empty());
      for (size_t i = 0; strings && cond.IsList() && i < cond.AsList().size(); ++i) strings = cond.AsList()[i].IsString();
      if (!strings) return fail(fmt::format("the filter {} must be a string or a list of strings", json::Quote(column)));
      if (cond.IsString()) {
        appendPair(query, column, cond.AsString());
        continue;
      }
      for (const Value& c : cond.AsList()) appendPair(query, column, c.AsString());
    }
  }

 private:
  const Value* get(const char* key) const {
    if (fault_) return nullptr;
    auto it = args_.find(key);
    // A JSON null counts as absent, so {"limit": null} takes the default.
    return it == args_.end() || it->second.IsNull() ? nullptr : &it->second;
  }
  void fail(std::string why) {
    if (!fault_) fault_ = std::move(why);
  }

  // A reference: a tableArgs must not outlive the args map it was built from.
  const Map& args_;
  std::optional<std::string> fault_;
};

bool nonEmptyObjects(const Value& v) {
  // Checks insert_rows' rows: at least one row, and each row an object.
  if (!v.IsList() || v.AsList().empty()) return false;
  return std::all_of(v.AsList().begin(), v.AsList().end(), [](const Value& row) { return row.IsMap(); });
}

bool nonEmptyObject(const Value& v) { return v.IsMap() && !v.AsMap().empty(); }

std::string mediaType(const capturedAnswer& out) {
  // Parameters such as charset are dropped, and a missing or unparseable Content-Type gives an
  // empty type.
  auto ct = rpc::ParseMediaType(out.ContentType());
  return ct ? ct->type : std::string();
}

bool isJsonType(const std::string& type) {
  // Example: application/problem+json matches by its suffix; the size check keeps a bare "+json"
  // from matching.
  return type == "application/json" || (type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0);
}

bool isTextType(const std::string& type) {
  return type.rfind("text/", 0) == 0 || isJsonType(type) || type == "application/xml" ||
         (type.size() > 4 && type.compare(type.size() - 4, 4, "+xml") == 0);
}

Value routineResult(const Tool& tool, const capturedAnswer& out, const CallScope& scope) {
  // Overflow is checked first, since an overflowed answer can carry a success status and a cut-off
  // body.
  if (out.Overflowed()) return errorResult(fmt::format("the answer is larger than {} bytes", kMaxAnswerBytes));
  if (out.Failed()) return errorResult(out.ErrorText());
  const std::string& body = out.Body();
  std::string type = mediaType(out);
  // An empty body is text whatever its type, so a routine with no output gives an empty text item.
  // The resource URI names the datasource and the routine.
  if (!body.empty() && !isTextType(type)) {
    Map blob{{"uri", Value(fmt::format("pelk://{}/rpc/{}", scope.db.Name(), tool.routine))},
             {"mimeType", Value(type.empty() ? "application/octet-stream" : type)},
             {"blob", Value(Bytes{body})}};
    return Value(Map{{"content", Value(List{Value(Map{{"type", Value("resource")}, {"resource", Value(std::move(blob))}})})}});
  }
  Map result{{"content", textContent(body)}};
  if (scope.structured && isJsonType(type)) {
    // Only a JSON object becomes structuredContent; an array, a scalar or a body that fails to
    // parse stays text only.
    if (auto doc = json::Parse(body); doc && doc->IsMap()) result["structuredContent"] = std::move(*doc);
  }
  return Value(std::move(result));
}

Value callRoutine(const Tool& tool, const Map& args, const CallScope& scope) {
  // The arguments map is sent whole as the routine's JSON body, and the RPC endpoint does the
  // binding and checking.
  auto body = json::Marshal(Value(args));
  if (!body) return argumentError(body.error().Text());
  http::Request r = derive(scope, "POST", basePath(scope) + "/rpc/" + tool.routine, "", std::move(*body));
  // path_params is filled here because the derived request is handed straight to the handler and
  // never goes through the router.
  r.path_params["proc"] = tool.routine;
  capturedAnswer out;
  scope.endpoints.rpc(scope.db, r, out);
  return routineResult(tool, out, scope);
}

Value listTables(const ToolSet& tools, const CallScope& scope) {
  const openapi::Source& src = tools.Catalogue();
  List tables;
  for (const db::TableInfo& t : src.Tables) {
    // Tables for which openapi::Reachable is false are left out of the listing.
    if (!openapi::Reachable(t)) continue;
    List columns;
    for (const db::TableColumn& c : t.Columns) {
      Map col;
      col["name"] = Value(c.Name);
      col["type"] = Value(c.Type);
      col.emplace("nullable", c.Nullable);
      // Each column carries the JSON schema the catalogue gives for its database type.
      col["schema"] = src.SchemaOf(c.Type);
      if (!c.Description.empty()) col["description"] = Value(c.Description);
      columns.emplace_back(std::move(col));
    }
    Map table;
    table["name"] = Value(t.Name);
    table.emplace("view", t.View);
    table["columns"] = Value(std::move(columns));
    if (!t.Description.empty()) table["description"] = Value(t.Description);
    tables.emplace_back(std::move(table));
  }
  return objectResult(Value(Map{{"tables", Value(std::move(tables))}}), scope);
}

// Serves a derived DML request and hands back its answer.
capturedAnswer runDml(const CallScope& scope, const std::string& method, const std::string& table, std::string query,
                      std::optional<std::string> body) {
  http::Request r = derive(scope, method, basePath(scope) + "/dml/" + table, std::move(query), std::move(body));
  r.path_params["table"] = table;
  // A count of the rows changed, not the rows.
  if (method != "GET") r.headers.Set("Prefer", "return=minimal");
  capturedAnswer out;
  scope.endpoints.dml(scope.db, r, out);
  return out;
}

Value readRows(const Map& args, const CallScope& scope) {
  tableArgs a(args, {"table", "select", "filters", "order", "limit", "offset"});
  std::string table = a.Table();
  std::string query;
  if (auto select = a.Text("select")) appendPair(query, "select", *select);
  if (auto order = a.Text("order")) appendPair(query, "order", *order);
  // Example: with no limit given and max_rows 100, kDefaultRows is asked for and capped at 100,
  // and a limit of 5000 also becomes 100. A limit always goes out, so a read is never unbounded.
  int64_t limit = std::min(a.Integer("limit", 1).value_or(kDefaultRows), scope.max_rows);
  appendPair(query, "limit", std::to_string(limit));
  if (auto offset = a.Integer("offset", 0)) appendPair(query, "offset", std::to_string(*offset));
  a.Filters(query);
  // Every argument is read before this check, and only the first fault is reported.
  if (a.Fault()) return argumentError(*a.Fault());

  capturedAnswer out = runDml(scope, "GET", table, std::move(query), std::nullopt);
  if (out.Overflowed()) {
    return errorResult(fmt::format("the rows are larger than {} bytes: ask for fewer rows or columns", kMaxAnswerBytes));
  }
  if (out.Failed()) return errorResult(out.ErrorText());
  List rows;
  std::string_view body(out.Body());
  // The body is read as one JSON row per line, and blank lines such as a final newline are
  // skipped. Example: "{..}\n{..}\n" gives two rows.
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // When no newline is left, the rest of the body is the last line and the loop ends.
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    if (line.empty()) continue;
    auto row = json::Parse(line);
    if (!row) return errorResult("unreadable row: " + row.error().Text());
    rows.push_back(std::move(*row));
  }
  return objectResult(Value(Map{{"rows", Value(std::move(rows))}}), scope);
}

// insert_rows, update_rows and delete_rows.
Value changeRows(const Tool& tool, const Map& args, const CallScope& scope) {
  // DELETE is the default. Insert and update set their own method below, so every other kind runs
  // as delete_rows.
  std::string method = "DELETE";
  std::string query;
  std::optional<std::string> body;
  // Each kind allows only its own keys, so filters on an insert or rows on a delete are refused as
  // unknown arguments.
  tableArgs a(args, tool.kind == ToolKind::kInsertRows   ? std::initializer_list<const char*>{"table", "rows"}
                    : tool.kind == ToolKind::kUpdateRows ? std::initializer_list<const char*>{"table", "filters", "set"}
                                                         : std::initializer_list<const char*>{"table", "filters"});
  std::string table = a.Table();
  if (tool.kind == ToolKind::kInsertRows) {
    method = "POST";
    const Value* rows = a.Json("rows", nonEmptyObjects, "a non-empty list of objects");
    // A missing key counts as a fault only when none was kept earlier, so the first fault stays
    // the one reported.
    if (rows == nullptr && !a.Fault()) return argumentError("\"rows\" is missing");
    if (rows != nullptr) body = json::Marshal(*rows).value_or("");
  } else {
    // Update and delete send their filters as the query string; with no filters the query is
    // empty.
    a.Filters(query);
  }
  if (tool.kind == ToolKind::kUpdateRows) {
    method = "PATCH";
    const Value* set = a.Json("set", nonEmptyObject, "a non-empty object");
    if (set == nullptr && !a.Fault()) return argumentError("\"set\" is missing");
    if (set != nullptr) body = json::Marshal(*set).value_or("");
  }
  if (a.Fault()) return argumentError(*a.Fault());

  capturedAnswer out = runDml(scope, method, table, std::move(query), std::move(body));
  if (out.Failed()) return errorResult(out.ErrorText());
  if (out.Body().empty()) {
    // No count in the answer: nothing changed, or the database cannot count (YDB).
    Map none{{"affected_rows", Value(int64_t{0})}};
    if (scope.db.Type() == "ydb") none["affected_rows"] = Value();
    return objectResult(Value(std::move(none)), scope);
  }
  // Otherwise the body is parsed as the count object and passed on as it is.
  auto count = json::Parse(out.Body());
  if (!count) return errorResult("unreadable count: " + count.error().Text());
  return objectResult(std::move(*count), scope);
}

}  // namespace

// Routines, list_tables and read_rows have their own paths; every other kind goes to changeRows.
Value CallTool(const Tool& tool, const ToolSet& tools, const Map& args, const CallScope& scope) {
  switch (tool.kind) {
    case ToolKind::kRoutine:
      return callRoutine(tool, args, scope);
    case ToolKind::kListTables:
      // Any key at all is refused, even one whose value is null.
      if (!args.empty()) return argumentError("list_tables takes no arguments");
      return listTables(tools, scope);
    case ToolKind::kReadRows:
      return readRows(args, scope);
    default:
      return changeRows(tool, args, scope);
  }
}

}  // namespace pelk::mcp
