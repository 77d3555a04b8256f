// JSON-RPC 2.0 framing of the MCP endpoint: reading the messages of one
// POST body and writing the answers.
//
// A body holds one message or, in protocol revisions that allow it, a batch
// (a JSON array of messages).  Each message is classified on its own, so
// that one malformed member of a batch gets its own error answer while the
// others are served.  Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "misc/result.h"

namespace pelk::mcp {

// The protocol's error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct Message {
  enum class Kind {
    kRequest,       // has a method and an id: answered
    kNotification,  // has a method and no id: never answered
    kResponse,      // a client's answer to a server request (this server sends none): ignored
    kInvalid,       // answered with kInvalidRequest and `error`
  };
  Kind kind = Kind::kInvalid;
  // A request's or response's id (a string or an integer).  For an invalid
  // message, its id when one could be read, else null.
  Value id;
  std::string method;
  Value params;       // the "params" member as sent; null when absent
  std::string error;  // why an invalid message is invalid
};

struct Incoming {
  bool batch = false;  // the body was a JSON array
  std::vector<Message> messages;
};

// Reads a POST body.  Fails only when the body is not JSON at all (the
// caller answers kParseError).  An empty batch is one invalid message.
Result<Incoming> ParseBody(std::string_view body);

// Classifies one decoded message.
Message Classify(const Value& message);

// {"jsonrpc":"2.0","id":id,"result":result}.
Value ResultResponse(const Value& id, Value result);
// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}.
Value ErrorResponse(const Value& id, int code, std::string message);

// The JSON-RPC id of `v` as a text that tells ids apart ("7" and "\"7\""
// differ), for keying calls in flight.
std::string IdKey(const Value& id);

}  // namespace pelk::mcp
