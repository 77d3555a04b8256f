// The RPC endpoint end to end over an in-process DB: what reaches the
// database, and the status, headers and body that reach the client.
#include "services/rpc_handler.h"

#include <cmath>
#include <mutex>

#include <gtest/gtest.h>

#include "config/config.h"
#include "hsync/recording_writer.h"
#include "logger/logger.h"
#include "misc/errors.h"
#include "rpc/fake_db.h"

namespace pelk::services {
namespace {

using testing::FakeDB;
using testing::RecordingWriter;

// Keeps the records logged while it is installed.
class CaptureHandler final : public logger::Handler {
 public:
  // Accepts every level, so warnings are captured too.
  bool Enabled(int) const override { return true; }
  Status Handle(const logger::Record& r) override {
    // The tests lock the same mutex before reading lines.
    std::lock_guard lock(mu);
    // Each record becomes one "LEVEL msg key=value ..." line, the form
    // InvalidStatusIsLoggedWithRoutineName compares against.
    std::string line = logger::LevelName(r.level) + " " + std::string(r.msg);
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value;
    lines.push_back(line);
    return Ok();
  }
  // Derived handlers are not supported; the tests log only through the default handler itself.
  std::shared_ptr<Handler> WithAttrs(const std::vector<logger::Attr>&) override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return nullptr; }
  std::mutex mu;
  std::vector<std::string> lines;
};

class RpcHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Conf conf;
    conf.app.Debug = true;  // errors show their own codes
    config::SetGlobal(conf);
    // The previous default is saved so TearDown can restore it and the capture handler does not
    // outlive the test.
    previous_ = logger::Default();
    capture_ = std::make_shared<CaptureHandler>();
    logger::SetDefault(capture_);
    // Routine f has parameters a (text) and b (integer).
    db_.Add("f", {{"a", "text"}, {"b", "integer"}});
  }
  void TearDown() override {
    logger::SetDefault(previous_);
    config::SetGlobal({});
  }

  // Runs a GET of routine f with the scripted result.
  RecordingWriter Call(Value result, std::string headers = "", std::optional<int64_t> status = std::nullopt) {
    // Scripts the next reply: the result value, the routine's headers as JSON text and an optional
    // status.
    db_.next = db::ExecuteRequestResult{std::move(result), std::move(headers), status};
    return Run();
  }
  // Uses whatever db_.next holds, so a test can script an error before calling.
  RecordingWriter Run() {
    http::Request r;
    r.method = "GET";
    r.path = "/pelk/test/rpc/f";
    // a=x names a real parameter of f, so binding succeeds and the scripted result is rendered.
    r.raw_query = "a=x";
    // HandleRpc is called directly, so the proc parameter is set by hand.
    r.path_params["proc"] = "f";
    RecordingWriter w;
    HandleRpc(db_, r, w);
    return w;
  }

  FakeDB db_;
  std::shared_ptr<CaptureHandler> capture_;
  std::shared_ptr<logger::Handler> previous_;
};

TEST_F(RpcHandler, SendsBoundCallAndSessionPairs) {
  db_.next = db::ExecuteRequestResult{Value("ok"), "", std::nullopt};
  http::Request r;
  r.method = "POST";
  r.path = "/pelk/test/rpc/f";
  // For a POST with a JSON body the query is not bound; only a and b from the body are.
  r.raw_query = "ignored=1";
  r.headers.Add("Content-Type", "application/json");
  r.headers.Add("X-Trace", "one");
  // Two values of X-Trace; only the first is expected in the headers pair.
  r.headers.Add("X-Trace", "two");
  r.body = R"({"b":7,"a":"<x>"})";
  r.path_params["proc"] = "f";
  RecordingWriter w;
  HandleRpc(db_, r, w);

  ASSERT_EQ(db_.calls.size(), 1u);
  const auto& call = db_.calls[0];
  EXPECT_EQ(call.body.Routine->Name, "f");
  // Args follow the routine's parameter order (a, b), not the body's key order (b, a).
  EXPECT_EQ(call.body.Args, (std::vector<Value>{Value("<x>"), Value(7)}));
  EXPECT_EQ(call.body.Pars, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(call.body.Files.empty());
  ASSERT_EQ(call.pairs.size(), 3u);
  EXPECT_EQ(call.pairs[0].Value, "POST");
  EXPECT_EQ(call.pairs[1].Value, "/pelk/test/rpc/f");
  // Headers are sent as one JSON object holding a single value per name.
  EXPECT_EQ(call.pairs[2].Value, R"({"Content-Type":"application/json","X-Trace":"one"})");
  EXPECT_EQ(w.body, "\"ok\"");
}

// Text that is a JSON object passes through raw, while other text is quoted and escaped. Bytes
// pass raw and are typed as JSON only when the whole value is an object or array. A null result
// forces application/json, and a status outside HTTP's range becomes 500.
TEST_F(RpcHandler, RendersEachResultKind) {
  const std::string json = "application/json; charset=utf-8";
  struct Case {
    std::string name;
    Value result;
    std::string headers;
    std::optional<int64_t> status;
    int wantStatus;
    std::string wantType;  // "" = no Content-Type
    std::string wantBody;
  } cases[] = {
      {"null", Value(), "", std::nullopt, 200, "application/json", "null"},
      {"null replaces the routine's type", Value(), R"([{"Content-Type":"text/html"}])", std::nullopt, 200,
       "application/json", "null"},
      {"text holding an object", Value(" {\"b\":1, \"a\":2}"), "", std::nullopt, 200, json, " {\"b\":1, \"a\":2}"},
      {"text holding an array", Value(R"([1,"x"])"), "", std::nullopt, 200, json, R"("[1,\"x\"]")"},
      {"plain word", Value("hello"), "", std::nullopt, 200, json, R"("hello")"},
      {"text is escaped even under another type", Value("<b>&"), R"([{"content-type":"text/html"}])", std::nullopt,
       200, "text/html", R"("\u003cb\u003e\u0026")"},
      {"empty text", Value(""), "", 201, 201, "", ""},
      {"bytes with the routine's type", Value(Bytes{"<html></html>"}), R"([{"Content-Type":"text/html"}])",
       std::nullopt, 200, "text/html", "<html></html>"},
      {"bytes", Value(Bytes{std::string("\0\x01", 2)}), "", std::nullopt, 200, "application/octet-stream",
       std::string("\0\x01", 2)},
      {"bytes holding an array", Value(Bytes{" [1] "}), "", std::nullopt, 200, json, " [1] "},
      {"bytes not quite json", Value(Bytes{"[1] x"}), "", std::nullopt, 200, "application/octet-stream", "[1] x"},
      {"empty bytes", Value(Bytes{}), "", std::nullopt, 200, "", ""},
      {"number with status", Value(42), "", 201, 201, json, "42"},
      {"double", Value(0.1), "", std::nullopt, 200, json, "0.1"},
      {"exact decimal", Value(Decimal{"12345678901234567890.1234567890"}), "", std::nullopt, 200, json,
       "12345678901234567890.1234567890"},
      {"bool", Value(true), "", std::nullopt, 200, json, "true"},
      {"time", Value(TimePoint{0, 500000000, 3600}), "", std::nullopt, 200, json, R"("1970-01-01T01:00:00.5+01:00")"},
      {"map sorted", Value(Map{{"b", Value(1)}, {"a", Value("<")}}), "", std::nullopt, 200, json,
       R"({"a":"\u003c","b":1})"},
      {"json result keeps digits and sorts keys", Value(RawJson{R"({"b":9007199254740993,"a":[1.50,"<",1e400]})"}),
       "", std::nullopt, 200, json, R"({"a":[1.50,"\u003c",1e400],"b":9007199254740993})"},
      {"json string result", Value(RawJson{R"("plain")"}), "", std::nullopt, 200, json, R"("plain")"},
      {"json null result", Value(RawJson{"null"}), "", std::nullopt, 200, "application/json", "null"},
      {"status outside HTTP's range", Value(1), "", 1000, 500, json, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w = Call(c.result, c.headers, c.status);
    EXPECT_EQ(w.StatusCode(), c.wantStatus);
    // WriteHeader runs once exactly when the routine set a status, even the out-of-range 1000;
    // otherwise 200 is implicit.
    EXPECT_EQ(w.writeHeaderCalls, c.status ? 1 : 0);
    // Get gives an empty string for an absent header, which is how the cases with no Content-Type
    // are checked.
    EXPECT_EQ(w.Sent().Get("Content-Type"), c.wantType);
    EXPECT_EQ(w.body, c.wantBody);
  }
}

TEST_F(RpcHandler, RoutineHeadersGoOutWithTheBody) {
  // The headers come as a list of objects, and both Set-Cookie spellings end up as two values of
  // one header, in order.
  RecordingWriter w = Call(Value(1), R"([{"Set-Cookie":"a=1"},{"set-cookie":"b=2","X-Id":"7"}])", 202);
  EXPECT_EQ(w.StatusCode(), 202);
  EXPECT_EQ(w.Sent().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(w.Sent().Get("X-Id"), "7");
  // Routine headers without a type leave the JSON default in place.
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(RpcHandler, InvalidStatusIsLoggedWithRoutineName) {
  // Status 1000 is outside HTTP's range: the client gets 500 and a warning names the routine and
  // the status.
  Call(Value(1), "", 1000);
  // Handle appends under the same mutex, so the lines are read under it.
  std::lock_guard lock(capture_->mu);
  ASSERT_FALSE(capture_->lines.empty());
  EXPECT_EQ(capture_->lines.back(), "WARN routine set an invalid response status routine=f status=1000");
}

// Every case, whether bad routine headers or an unencodable result, becomes a 500 JSON error
// carrying its code, even when the routine set 201.
TEST_F(RpcHandler, Failures) {
  struct Case {
    std::string name;
    Value result;
    std::string headers;
    std::optional<int64_t> status;
    std::string code;
    int wantStatus;
  } cases[] = {
      {"headers not a list", Value(1), R"({"A":"b"})", 201, "PELK012", 500},
      {"NaN cannot be encoded", Value(std::nan("")), "", 201, "PELK013", 500},
      {"numeric NaN cannot be encoded", Value(List{Value(Decimal{"NaN"})}), "", std::nullopt, "PELK013", 500},
      {"malformed json result", Value(RawJson{"{"}), "", std::nullopt, "PELK013", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w = Call(c.result, c.headers, c.status);
    EXPECT_EQ(w.StatusCode(), c.wantStatus);
    EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(w.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << w.body;
  }
}

TEST_F(RpcHandler, ErrorsBeforeAndFromTheDatabase) {
  // The database call itself fails; its code must reach the client together with 500.
  db_.next = tl::unexpected(misc::internalError("PELK017", "Error start transaction", Error("pool closed")));
  RecordingWriter w = Run();
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_NE(w.body.find("\"code\":\"PELK017\""), std::string::npos) << w.body;

  // Cleared so the final check counts only calls made by the two binding failures.
  db_.calls.clear();
  http::Request r;
  r.method = "GET";
  // nope is not a parameter of f, so binding fails with 404 and PELK003.
  r.raw_query = "nope=1";
  r.path_params["proc"] = "f";
  RecordingWriter unknownKey;
  HandleRpc(db_, r, unknownKey);
  EXPECT_EQ(unknownKey.StatusCode(), 404);
  EXPECT_NE(unknownKey.body.find("\"code\":\"PELK003\""), std::string::npos);

  // An unknown routine name fails with 404 and PELK001.
  r.path_params["proc"] = "missing";
  RecordingWriter unknownRoutine;
  HandleRpc(db_, r, unknownRoutine);
  EXPECT_EQ(unknownRoutine.StatusCode(), 404);
  EXPECT_NE(unknownRoutine.body.find("\"code\":\"PELK001\""), std::string::npos);
  EXPECT_TRUE(db_.calls.empty()) << "nothing reaches the database when binding fails";
}

// Space, tab, CR and LF may surround the value, but form feed may not. The text must be one
// complete value with nothing after it, and a JSON string or null counts as neither shape.
TEST(JsonShape, ObjectAndArrayTests) {
  struct Case {
    std::string text;
    bool object;
    bool objectOrArray;
  } cases[] = {
      {"{}", true, true},         {" \t\r\n{\"a\":[1]} \n", true, true}, {"[1,2]", false, true},
      {"  [] ", false, true},     {"{\"a\":1", false, false},          {"{} {}", false, false},
      {"\"{}\"", false, false},   {"", false, false},                  {"   ", false, false},
      {"[1]x", false, false},     {"\f{}", false, false},              {"null", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isJSONObject(c.text), c.object) << c.text;
    EXPECT_EQ(isJSONObjectOrArray(c.text), c.objectOrArray) << c.text;
  }
}

}  // namespace
}  // namespace pelk::services
