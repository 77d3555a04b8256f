// MCP message bodies from outside: whatever a client posts, reading it
// either fails as a parse error or yields classified messages whose ids are
// ones the protocol allows, and every answer written for them is JSON that
// reads back to the same id.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "mcp/jsonrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelk;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto in = mcp::ParseBody(body);
  if (!in) return 0;
  if (in->messages.empty()) std::abort();
  if (!in->batch && in->messages.size() != 1) std::abort();
  for (const mcp::Message& m : in->messages) {
    if (!m.id.IsNull() && !m.id.IsString() && !m.id.IsInt()) std::abort();
    if ((m.kind == mcp::Message::Kind::kInvalid) == m.error.empty()) std::abort();
    bool has_method = m.kind == mcp::Message::Kind::kRequest || m.kind == mcp::Message::Kind::kNotification;
    if (has_method == m.method.empty()) std::abort();
    if (m.kind == mcp::Message::Kind::kNotification && !m.id.IsNull()) std::abort();
    if (!m.params.IsNull() && !m.params.IsMap() && !m.params.IsList()) std::abort();
    Value answer = m.kind == mcp::Message::Kind::kInvalid
                       ? mcp::ErrorResponse(m.id, mcp::kInvalidRequest, "Invalid Request: " + m.error)
                       : mcp::ResultResponse(m.id, m.params);
    auto text = json::Marshal(answer);
    if (!text) std::abort();
    auto back = json::Parse(*text);
    if (!back || !back->IsMap() || back->AsMap().at("id") != m.id) std::abort();
  }
  return 0;
}
