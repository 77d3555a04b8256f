// The JSON-RPC framing of the MCP endpoint: how messages are classified and
// how a POST body is answered (batches, notifications, unknown methods,
// malformed messages, version negotiation).
#include <gtest/gtest.h>

#include "json/json.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "rpc/fake_db.h"

namespace pelk::mcp {
namespace {

using Kind = Message::Kind;

// Each case pairs a raw message with the kind Classify should report and the id it should echo.
// Integer and string ids are echoed even when the message is malformed. A null, fractional or
// object id comes back as null. A message that carries both a method and a result, or both a
// result and an error, is invalid. At this level a JSON array is just another non-object, so it is
// invalid too.
TEST(Classify, Messages) {
  struct Case {
    const char* text;
    Kind kind;
    // Compared with the marshalled id, so a string id keeps its quotes: the id "a" is expected as
    // "\"a\"".
    const char* id;  // the id as JSON
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Kind::kRequest, "1"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":{}})", Kind::kRequest, "\"a\""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::kNotification, "null"},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", Kind::kResponse, "5"},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"x"}})", Kind::kResponse, "5"},
      // Malformed: the id is echoed when it is a valid one.
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", Kind::kInvalid, "3"},
      {R"({"id":3,"method":"ping"})", Kind::kInvalid, "3"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", Kind::kInvalid, "null"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", Kind::kInvalid, "null"},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", Kind::kInvalid, "null"},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", Kind::kInvalid, "4"},
      {R"({"jsonrpc":"2.0","id":4,"method":""})", Kind::kInvalid, "4"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":3})", Kind::kInvalid, "4"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","result":1})", Kind::kInvalid, "4"},
      {R"({"jsonrpc":"2.0","id":4,"result":1,"error":{}})", Kind::kInvalid, "4"},
      {R"({"jsonrpc":"2.0"})", Kind::kInvalid, "null"},
      {R"([1])", Kind::kInvalid, "null"},
      {R"("ping")", Kind::kInvalid, "null"},
  };
  for (const Case& c : cases) {
    auto v = json::Parse(c.text);
    // A failed parse would make the case meaningless, so it stops the test rather than classifying
    // nothing.
    ASSERT_TRUE(v) << c.text;
    Message m = Classify(*v);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(*json::Marshal(m.id), c.id) << c.text;
    // Every invalid message must carry a reason, and every valid kind must carry none.
    EXPECT_EQ(m.error.empty(), c.kind != Kind::kInvalid) << c.text;
  }
}

// Text that is not JSON, including an empty body, gives no parsed body at all. "[]" still parses
// as a batch holding one invalid message, so the empty batch gets its own error answer instead of
// being refused outright.
TEST(ParseBody, BatchesAndFaults) {
  EXPECT_FALSE(ParseBody("{"));
  EXPECT_FALSE(ParseBody(""));
  auto empty = ParseBody("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->batch);
  ASSERT_EQ(empty->messages.size(), 1u);
  EXPECT_EQ(empty->messages[0].kind, Kind::kInvalid);
  // A batch entry without an id keeps its own kind, so the second entry here stays a notification.
  auto two = ParseBody(R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","method":"b"}])");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->messages.size(), 2u);
  EXPECT_EQ(two->messages[1].kind, Kind::kNotification);
}

// Each test gets a fresh fake datasource, a documents set built from it and a server. Its options
// carry "1.2.3", which initialize reports as the server version.
class HandleTest : public ::testing::Test {
 protected:
  HandleTest() {
    db_ = std::make_shared<testing::FakeDB>();
    docs_ = openapi::Documents::New({{db_->Name(), db_}}, "v");
    server_ = std::make_unique<Server>(docs_, Options{"1.2.3", false, 1000, nullptr, {}});
  }

  // The default revision is 2025-06-18, which refuses batches. Batch cases must therefore pass
  // 2025-03-26 explicitly.
  Server::Answer handle(const std::string& body, const std::string& revision = "2025-06-18",
                        const std::string& session = "") {
    http::Request r;
    r.method = "POST";
    r.body = body;
    return server_->Handle(*db_, r, session, revision);
  }

  std::shared_ptr<testing::FakeDB> db_;
  std::shared_ptr<openapi::Documents> docs_;
  std::unique_ptr<Server> server_;
};

// Single messages that carry an id are answered with 200 even when they are wrong. Only a body
// that cannot stand as a request is refused with 400. In the four-entry batch, the ping gets a
// result, the notification "n" gets nothing, the bare 7 gets an invalid-request error with a null
// id, and "x" gets method-not-found. That leaves three answers in input order.
TEST_F(HandleTest, Answers) {
  struct Case {
    const char* body;
    const char* revision;
    // A status of 202 means the body held only notifications or responses, and the expected answer
    // is then empty.
    int status;
    // Expected bodies list keys in alphabetical order (error, id, jsonrpc), and the check compares
    // exact text.
    const char* answer;  // exact JSON, or "" for no body
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "2025-06-18", 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})", "2025-06-18", 200,
       R"({"error":{"code":-32601,"message":"Method not found: prompts/list"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":[1]})", "2025-06-18", 200,
       R"({"error":{"code":-32602,"message":"Invalid params: params must be an object"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})", "2025-06-18", 200,
       R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"cursor":"x"}})", "2025-06-18", 200,
       R"({"error":{"code":-32602,"message":"Invalid params: unknown cursor"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})", "2025-06-18", 200,
       R"({"id":6,"jsonrpc":"2.0","result":{"tools":[]}})"},
      // Notifications and responses alone: accepted, nothing to answer.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "2025-06-18", 202, ""},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", "2025-06-18", 202, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", "2025-06-18", 202, ""},
      // Input that is not a request at all is refused as a whole.
      {R"({"nope":1})", "2025-06-18", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", "2025-06-18", 200,
       R"({"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""},"id":7,"jsonrpc":"2.0"})"},
      {"nope", "2025-06-18", 400, nullptr},
      // Batches: 2025-03-26 only; answers for the requests, in order.
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "2025-06-18", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request: protocol revision 2025-06-18 takes no batches"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"n"},7,{"jsonrpc":"2.0","id":2,"method":"x"}])",
       "2025-03-26", 200,
       R"([{"id":1,"jsonrpc":"2.0","result":{}},{"error":{"code":-32600,"message":"Invalid Request: a message must be a JSON object"},"id":null,"jsonrpc":"2.0"},{"error":{"code":-32601,"message":"Method not found: x"},"id":2,"jsonrpc":"2.0"}])"},
      {R"([{"jsonrpc":"2.0","method":"n"}])", "2025-03-26", 202, ""},
      {"[]", "2025-03-26", 200,
       R"([{"error":{"code":-32600,"message":"Invalid Request: an empty batch"},"id":null,"jsonrpc":"2.0"}])"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])", "2025-03-26", 200,
       R"([{"error":{"code":-32600,"message":"Invalid Request: initialize cannot be part of a batch"},"id":1,"jsonrpc":"2.0"}])"},
  };
  for (const Case& c : cases) {
    Server::Answer a = handle(c.body, c.revision);
    EXPECT_EQ(a.status, c.status) << c.body;
    // A null answer marks the unparseable body. Only the parse-error code -32700 is checked there,
    // and the message text is left free.
    if (c.answer == nullptr) {
      auto v = json::Parse(a.body);
      ASSERT_TRUE(v) << a.body;
      EXPECT_EQ(v->AsMap().at("error").AsMap().at("code"), Value(-32700)) << a.body;
    } else {
      EXPECT_EQ(a.body, c.answer) << c.body;
    }
    // Nothing in this table is an initialize that succeeds, so no answer may open a session.
    EXPECT_TRUE(a.session.empty()) << c.body;
  }
}

// Supported revisions are echoed unchanged. An unknown future revision or an empty one falls back
// to 2025-11-25.
TEST_F(HandleTest, InitializeNegotiatesAndOpensASession) {
  struct Case {
    const char* asked;
    const char* agreed;
  } cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
               {"2030-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  for (const Case& c : cases) {
    // The asked revision is spliced into protocolVersion, so the empty case sends
    // "protocolVersion":"".
    std::string body = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                       c.asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
    Server::Answer a = handle(body);
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = json::Parse(a.body);
    ASSERT_TRUE(v) << a.body;
    const Map& result = v->AsMap().at("result").AsMap();
    EXPECT_EQ(result.at("protocolVersion"), Value(c.agreed));
    EXPECT_EQ(result.at("capabilities"), *json::Parse(R"({"tools":{"listChanged":false}})"));
    EXPECT_EQ(result.at("serverInfo").AsMap().at("version"), Value("1.2.3"));
    // A successful initialize hands back a 32-character session id.
    ASSERT_EQ(a.session.size(), 32u);
    // The session is stored under the datasource's name along with the agreed revision, and Touch
    // returns that revision.
    EXPECT_EQ(server_->sessions().Touch(a.session, db_->Name()), std::optional<std::string>(c.agreed));
  }
  // Without protocolVersion the call fails with invalid params (-32602) and opens no session.
  Server::Answer bad = handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_NE(bad.body.find("-32602"), std::string::npos) << bad.body;
  EXPECT_TRUE(bad.session.empty());
}

}  // namespace
}  // namespace pelk::mcp
