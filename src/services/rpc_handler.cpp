#include "services/rpc_handler.h"

#include "hsync/hsync.h"
#include "json/json.h"
#include "misc/errors.h"
#include "rpc/rpc.h"
#include "services/handle_error.h"

namespace pelk::services {
namespace {

constexpr const char* kJSONType = "application/json; charset=utf-8";

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimJSONSpace(std::string_view s) {
  while (!s.empty() && isJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool noContentType(http::ResponseWriter& w) { return w.Header().Get("Content-Type").empty(); }

Error outputError(const Error& cause) { return misc::internalError("PELK013", "Error process output params", cause); }

// Exact numbers from the database are written as their text, so that text
// must be a JSON number (a numeric NaN or Infinity is not).
Status checkDecimals(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kDecimal: {
      auto n = json::Parse(v.AsDecimal().text);
      if (!n || !n->IsNumber()) return Fail("json: unsupported value: " + v.AsDecimal().text);
      return Ok();
    }
    case Value::Kind::kList:
      for (const Value& e : v.AsList()) {
        if (auto s = checkDecimals(e); !s) return s;
      }
      return Ok();
    case Value::Kind::kMap:
      for (const auto& [k, e] : v.AsMap()) {
        if (auto s = checkDecimals(e); !s) return s;
      }
      return Ok();
    default:
      return Ok();
  }
}

// Holds back the status the routine chose until the body's first byte (or
// the end of the handler), so that every header set before then goes out
// with it, and so that a failure to render can still answer with its own status.
class deferredStatusWriter final : public http::ForwardingWriter {
 public:
  explicit deferredStatusWriter(http::ResponseWriter& inner) : ForwardingWriter(inner) {}

  void WriteHeader(int status) override {
    if (pending_ == 0) pending_ = status;
  }
  int StatusCode() const override { return pending_ != 0 ? pending_ : inner_.StatusCode(); }
  // Passes the held status on; the response then carries it even without a body.
  void Commit() {
    if (pending_ != 0 && !committed_) inner_.WriteHeader(pending_);
    committed_ = true;
  }

 protected:
  void BeforeOutput() override { Commit(); }

 private:
  int pending_ = 0;
  bool committed_ = false;
};

}  // namespace

bool isJSONObject(std::string_view text) {
  std::string_view t = trimJSONSpace(text);
  if (t.empty() || t.front() != '{') return false;
  auto doc = json::Parse(t);
  return doc && doc->IsMap();
}

bool isJSONObjectOrArray(std::string_view text) {
  std::string_view t = trimJSONSpace(text);
  if (t.size() < 2) return false;
  bool object = t.front() == '{' && t.back() == '}';
  bool array = t.front() == '[' && t.back() == ']';
  return (object || array) && json::Valid(t);
}

void processStringResult(http::ResponseWriter& w, const std::string& result) {
  if (result.empty()) return;
  if (noContentType(w)) w.Header().Set("Content-Type", kJSONType);
  // A failed write means the client is gone; there is nobody left to tell.
  if (isJSONObject(result)) {
    (void)w.Write(result);
    return;
  }
  std::string quoted;
  json::AppendString(quoted, result);
  (void)w.Write(quoted);
}

void processBytesResult(http::ResponseWriter& w, const std::string& result) {
  if (result.empty()) return;
  if (noContentType(w)) {
    w.Header().Set("Content-Type", isJSONObjectOrArray(result) ? kJSONType : "application/octet-stream");
  }
  (void)w.Write(result);
}

Status processResult(http::ResponseWriter& w, const Value& result) {
  switch (result.kind()) {
    case Value::Kind::kNull:
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write("null");
      return Ok();
    case Value::Kind::kString:
      processStringResult(w, result.AsString());
      return Ok();
    case Value::Kind::kBytes:
      processBytesResult(w, result.AsBytes().data);
      return Ok();
    case Value::Kind::kRawJson: {
      // A json/jsonb result is rendered as the value it holds: its keys come
      // out sorted and its numbers keep every digit.
      auto doc = json::Parse(result.AsRawJson().text);
      if (!doc) return Fail(outputError(doc.error()));
      return processResult(w, *doc);
    }
    default:
      break;
  }
  if (auto s = checkDecimals(result); !s) return Fail(outputError(s.error()));
  auto text = json::Marshal(result);
  if (!text) return Fail(outputError(text.error()));
  if (noContentType(w)) w.Header().Set("Content-Type", kJSONType);
  (void)w.Write(*text);
  return Ok();
}

namespace {

// Applies what the routine left (response headers and status) and writes its
// result, or answers the call's error.
void writeRpcAnswer(http::ResponseWriter& w, const Result<db::ExecuteRequestResult>& res, const std::string& routine) {
  if (!res) {
    handleError(res.error(), w);
    return;
  }
  deferredStatusWriter out(w);
  if (auto s = hsync::PrepareResponse(out, res->ResponseHeaders, res->ResponseCode, routine); !s) {
    handleError(s.error(), w);
    return;
  }
  if (auto s = processResult(out, res->Result); !s) {
    handleError(s.error(), w);
    return;
  }
  out.Commit();
}

}  // namespace

void HandleRpc(db::DB& db, http::Request& r, http::ResponseWriter& w) {
  auto call = rpc::New(r, db);
  if (!call) {
    handleError(call.error(), w);
    return;
  }
  auto pairs = hsync::PrepareRequest(r);
  if (!pairs) {
    handleError(pairs.error(), w);
    return;
  }
  writeRpcAnswer(w, db.ExecuteRequest(r.ctx, *pairs, call->Body), call->Body.Routine->Name);
}

bool HandleRpcAsync(db::DB& db, const std::shared_ptr<http::Request>& r, const std::shared_ptr<http::Responder>& out) {
  // Uploads are spooled to disk while they are bound: no work for the loop.
  if (!db.CanExecuteAsync() || rpc::SpoolsUploads(*r)) return false;
  auto call = rpc::New(*r, db);
  if (!call) {
    handleError(call.error(), out->Writer());
    out->Finish();
    return true;
  }
  auto pairs = hsync::PrepareRequest(*r);
  if (!pairs) {
    handleError(pairs.error(), out->Writer());
    out->Finish();
    return true;
  }
  std::string routine = call->Body.Routine->Name;
  db.ExecuteRequestAsync(r->ctx, std::move(*pairs), std::move(call->Body), out->Loop(),
                         [out, routine = std::move(routine)](Result<db::ExecuteRequestResult> res) {
                           writeRpcAnswer(out->Writer(), res, routine);
                           out->Finish();
                         });
  return true;
}

}  // namespace pelk::services
