/*
 * Reads JSON-RPC 2.0 messages and builds the answers. ParseBody decodes a POST body and passes
 * each message, or each member of a batch, through Classify. Classify checks the version, then the
 * id, then the method, result and error members, and yields a request, notification, response or
 * invalid message. ResultResponse and ErrorResponse build the answer envelopes, and IdKey turns an
 * id into text for matching calls in flight.
 */
#include "mcp/jsonrpc.h"

#include "json/json.h"

namespace pelk::mcp {
namespace {

const Value* member(const Map& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The protocol allows strings and integers; null and fractions are refused.
bool validId(const Value& id) { return id.IsString() || id.IsInt(); }

Message invalid(Value id, std::string why) {
  Message m;
  m.kind = Message::Kind::kInvalid;
  m.id = std::move(id);
  m.error = std::move(why);
  return m;
}

}  // namespace

Message Classify(const Value& message) {
  if (!message.IsMap()) return invalid(Value(), "a message must be a JSON object");
  const Map& m = message.AsMap();
  const Value* id = member(m, "id");
  // A usable id is echoed even when the rest of the message is invalid, so the client can match
  // the error to its message; an unusable id is answered as null.
  Value echo = id != nullptr && validId(*id) ? *id : Value();
  const Value* version = member(m, "jsonrpc");
  // The version is checked before the id, so a bad version with a valid id still gets that id back
  // in its error.
  if (version == nullptr || *version != Value("2.0")) return invalid(echo, "\"jsonrpc\" must be \"2.0\"");
  if (id != nullptr && !validId(*id)) return invalid(Value(), "\"id\" must be a string or an integer");

  const Value* method = member(m, "method");
  if (method != nullptr) {
    if (!method->IsString() || method->AsString().empty()) return invalid(echo, "\"method\" must be a non-empty string");
    // A message that has a method along with a result or error is refused rather than guessed at.
    if (member(m, "result") != nullptr || member(m, "error") != nullptr) {
      return invalid(echo, "a request carries no \"result\" or \"error\"");
    }
    Message out;
    // Whether an id is present, not its value, makes a request; a null id was refused above, so it
    // never turns a request into a notification.
    out.kind = id != nullptr ? Message::Kind::kRequest : Message::Kind::kNotification;
    out.id = echo;
    out.method = method->AsString();
    if (const Value* params = member(m, "params")) {
      if (!params->IsMap() && !params->IsList()) return invalid(echo, "\"params\" must be an object or an array");
      out.params = *params;
    }
    return out;
  }
  bool result = member(m, "result") != nullptr;
  bool error = member(m, "error") != nullptr;
  // A response needs an id and exactly one of result and error, because result != error holds only
  // when one of them is present.
  if (id != nullptr && result != error) {
    Message out;
    out.kind = Message::Kind::kResponse;
    out.id = echo;
    return out;
  }
  return invalid(echo, "a message needs a \"method\", or an \"id\" with one \"result\" or \"error\"");
}

Result<Incoming> ParseBody(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  Incoming in;
  if (!doc->IsList()) {
    in.messages.push_back(Classify(*doc));
    return in;
  }
  in.batch = true;
  // An empty array yields one invalid message with a null id, which is answered as an error.
  if (doc->AsList().empty()) {
    in.messages.push_back(invalid(Value(), "an empty batch"));
    return in;
  }
  for (const Value& m : doc->AsList()) in.messages.push_back(Classify(m));
  return in;
}

Value ResultResponse(const Value& id, Value result) {
  return Value(Map{{"jsonrpc", Value("2.0")}, {"id", id}, {"result", std::move(result)}});
}

Value ErrorResponse(const Value& id, int code, std::string message) {
  Map error{{"code", Value(static_cast<int64_t>(code))}, {"message", Value(std::move(message))}};
  return Value(Map{{"jsonrpc", Value("2.0")}, {"id", id}, {"error", Value(std::move(error))}});
}

std::string IdKey(const Value& id) {
  auto text = json::Marshal(id);
  // If the id cannot be marshalled, the key is empty.
  return text ? *text : std::string();
}

}  // namespace pelk::mcp
