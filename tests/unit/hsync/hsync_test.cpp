/*
 * Tests how a request is turned into named settings and how a routine's headers text and status
 * are applied to an answer. PrepareRequest yields ordered name/value pairs: method, path, the
 * headers as one JSON object, and the caller's claims when a caller is set. PrepareResponse parses
 * a JSON array of objects with string values and appends each header to the writer under its
 * canonical name. It sends a status from 100 to 999 and puts 500 in place of any other. A
 * malformed text is refused with error PELK012 and leaves the writer as it was.
 */
#include "hsync/hsync.h"

#include <gtest/gtest.h>

#include "hsync/recording_writer.h"
#include "misc/errors.h"

namespace pelk::hsync {
namespace {

using Strings = std::vector<std::string>;

TEST(PrepareRequest, PairsInOrder) {
  http::Request r;
  r.method = "POST";
  r.path = "/pelk/ds/rpc/f";
  r.raw_query = "a=1";
  r.headers.Add("x-two", "first");
  r.headers.Add("X-Two", "second");
  r.headers.Add("Accept", "<b>&</b>");
  r.headers.Add("content-type", "application/json");
  auto pairs = PrepareRequest(r);
  ASSERT_TRUE(pairs) << pairs.error().Text();
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[0].Name, "request.method");
  EXPECT_EQ((*pairs)[0].Value, "POST");
  EXPECT_EQ((*pairs)[1].Name, "request.path");
  EXPECT_EQ((*pairs)[1].Value, "/pelk/ds/rpc/f");
  EXPECT_EQ((*pairs)[2].Name, "request.headers");
  EXPECT_EQ((*pairs)[2].Value,
            R"({"Accept":"\u003cb\u003e\u0026\u003c/b\u003e","Content-Type":"application/json","X-Two":"first"})");
}

// With no headers the third pair is still present and holds an empty JSON object; it is not
// omitted.
TEST(PrepareRequest, NoHeaders) {
  http::Request r;
  r.method = "GET";
  r.path = "/";
  EXPECT_EQ((*PrepareRequest(r))[2].Value, "{}");
}

// Without a caller there are three pairs. Any caller, even one with empty claims, adds a fourth
// pair that holds the claims text unchanged.
TEST(PrepareRequest, TheCallerClaimsWhenDecided) {
  http::Request r;
  r.method = "GET";
  r.path = "/";
  EXPECT_EQ(PrepareRequest(r)->size(), 3u);
  // An anonymous caller stores an empty value: a pooled session must not
  // keep an earlier caller's claims.
  for (const std::string& claims : {std::string(), std::string(R"({"role":"clerk"})")}) {
    r.caller = std::make_shared<const http::Caller>(http::Caller{claims, "anon"});
    auto pairs = PrepareRequest(r);
    ASSERT_EQ(pairs->size(), 4u);
    EXPECT_EQ((*pairs)[3].Name, "request.jwt.claims");
    EXPECT_EQ((*pairs)[3].Value, claims);
  }
}

// Every case starts from a writer that already has Preset: p, so the expected maps show that
// values are appended and never replace what was there. A JSON null counts as no headers.
TEST(PrepareResponse, AppliesHeadersAndStatus) {
  struct Case {
    std::string name;
    std::string headers;
    std::optional<int64_t> status;
    std::map<std::string, Strings> want;
    int wantStatus;
  } cases[] = {
      {"nothing", "", std::nullopt, {{"Preset", {"p"}}}, 200},
      {"json null", "null", std::nullopt, {{"Preset", {"p"}}}, 200},
      {"two cookies in list order, names canonical",
       R"([{"set-cookie":"a=1"},{"SET-COOKIE":"b=2","content-type":"text/html"}])", 201,
       {{"Preset", {"p"}}, {"Set-Cookie", {"a=1", "b=2"}}, {"Content-Type", {"text/html"}}}, 201},
      {"appended after values already there", R"([{"preset":"q"}])", std::nullopt, {{"Preset", {"p", "q"}}}, 200},
      {"line breaks cannot forge headers", "[{\"X-A\":\"v\\r\\nInjected: 1\",\"Bad Name\":\"x\",\"B:c\":\"y\"}]",
       std::nullopt, {{"Preset", {"p"}}, {"X-A", {"v  Injected: 1"}}}, 200},
      {"highest sendable status", "", 999, {{"Preset", {"p"}}}, 999},
      {"status too low", "", 99, {{"Preset", {"p"}}}, 500},
      {"status too high", "", 1000, {{"Preset", {"p"}}}, 500},
      {"negative status", "", -200, {{"Preset", {"p"}}}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingWriter w;
    w.Header().Set("Preset", "p");
    // CR and LF inside a value become spaces, so "v\r\nInjected: 1" becomes "v  Injected: 1".
    // Names containing a space or a colon are dropped. A status of 99, 1000 or -200 is reported as
    // 500, and an absent status leaves 200.
    ASSERT_TRUE(PrepareResponse(w, c.headers, c.status, "api.f"));
    const auto& all = w.Header().All();
    EXPECT_EQ((std::map<std::string, Strings>(all.begin(), all.end())), c.want);
    EXPECT_EQ(w.StatusCode(), c.wantStatus);
  }
}

// Refused texts: a top-level object, non-object elements, number, array or null values, truncated
// JSON, blank text and a bare string.
TEST(PrepareResponse, RefusesMalformedHeadersText) {
  for (std::string text : {R"({"Content-Type":"text/html"})", R"(["x"])", R"([{"A":1}])", R"([{"A":["x"]}])",
                           R"([{"A":null}])", "[{", "  ", "\"text\""}) {
    SCOPED_TRACE(text);
    testing::RecordingWriter w;
    auto s = PrepareResponse(w, text, 201);
    ASSERT_FALSE(s);
    const misc::ErrorWrapper* e = misc::FindWrapper(s.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "PELK012");
    EXPECT_EQ(e->HTTPStatus(), 500);
    // Nothing of a refused text is applied, not even the status.
    EXPECT_TRUE(w.Header().All().empty());
    EXPECT_EQ(w.writeHeaderCalls, 0);
  }
}

}  // namespace
}  // namespace pelk::hsync
