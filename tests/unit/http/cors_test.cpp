// The CORS rules of a router: which answers carry which headers, preflights,
// and that a handler's own Access-Control- headers never survive the policy.
#include "http/cors.h"

#include <gtest/gtest.h>

#include "hsync/recording_writer.h"
#include "http/memory_responder.h"

namespace pelk::http {
namespace {

using testing::MemoryResponder;
using testing::RecordingWriter;

// The origin the policies in these tests allow.
constexpr const char* kApp = "https://app.example.com";

// Every policy built here has a max age of 600 and always exposes Content-Disposition; credentials
// are off unless asked for.
std::shared_ptr<CorsPolicy> policy(std::vector<std::string> origins, bool credentials = false) {
  return std::make_shared<CorsPolicy>(CorsOptions{std::move(origins), credentials, 600, {"Content-Disposition"}});
}

// Answers like a routine that set headers of its own, CORS ones among them.
void routineLike(Request&, ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Add("X-Total-Count", "3");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Credentials", "true");
  w.Header().Add("Vary", "Accept");
  (void)w.Write("{}");
}

// Writes no body, so RecordingWriter::Sent reports the headers as they stand when the handler
// returns.
void noContent(Request&, ResponseWriter& w) { w.WriteHeader(204); }

struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
};

// Resolves the route and runs its blocking handler on a RecordingWriter. Returns the status (200
// if none was written), the headers as sent, and the body. Request headers are Set, so each name
// has one value.
Answer serve(const Router& router, const std::string& method, const std::string& path,
             const std::map<std::string, std::string>& headers) {
  Request r;
  r.method = method;
  r.path = path;
  for (const auto& [k, v] : headers) r.headers.Set(k, v);
  RecordingWriter w;
  (*router.Resolve(r).handler)(r, w);
  return {w.StatusCode(), w.Sent(), w.body};
}

// Joins every value of a header with "|" so order and duplicates are visible: Vary values Accept
// then Origin give "Accept|Origin". An absent header gives "".
std::string joined(const Headers& h, const std::string& name) {
  std::string out;
  for (const auto& v : h.Values(name)) out += (out.empty() ? "" : "|") + v;
  return out;
}

// Only an exact scheme, host and port match of a listed origin, or any Origin under "*", earns
// Allow-Origin and Expose-Headers and has Origin appended to Vary. Expose-Headers lists the
// configured Content-Disposition plus the handler's X-Total-Count, but not Content-Type or
// Access-Control- headers. Allow-Credentials "true" appears only when the policy has credentials
// and the origin matched. A mismatch or a missing Origin leaves none of these.
TEST(Cors, HeadersOfAnAnswerByOrigin) {
  struct Case {
    std::string name;
    std::vector<std::string> origins;
    bool credentials;
    std::string origin;  // "" sends none
    std::string allow_origin;
    std::string allow_credentials;
    std::string expose;
    std::string vary;
  };
  const std::string kExposed = "Content-Disposition, X-Total-Count";
  std::vector<Case> cases = {
      {"listed origin", {kApp, "http://localhost:3000"}, false, kApp, kApp, "", kExposed, "Accept|Origin"},
      {"second listed origin",
       {kApp, "http://localhost:3000"},
       false,
       "http://localhost:3000",
       "http://localhost:3000",
       "",
       kExposed,
       "Accept|Origin"},
      {"origin not listed", {kApp}, false, "https://evil.example", "", "", "", "Accept"},
      {"same host, other port", {kApp}, false, "https://app.example.com:8443", "", "", "", "Accept"},
      {"other scheme", {kApp}, false, "http://app.example.com", "", "", "", "Accept"},
      {"no Origin header", {kApp}, false, "", "", "", "", "Accept"},
      {"any origin", {"*"}, false, "http://127.0.0.1:5000", "*", "", kExposed, "Accept|Origin"},
      {"any origin, no Origin header", {"*"}, false, "", "", "", "", "Accept"},
      {"credentials", {kApp}, true, kApp, kApp, "true", kExposed, "Accept|Origin"},
      {"credentials, origin not listed", {kApp}, true, "https://evil.example", "", "", "", "Accept"},
  };
  // A fresh router for each case, since the policy differs from case to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    router.Cors(policy(c.origins, c.credentials));
    router.Handle("/rpc/{proc}", {"GET", "POST"}, routineLike);
    std::map<std::string, std::string> headers;
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    Answer a = serve(router, "POST", "/rpc/f", headers);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{}");
    // The routine's own "*" and credentials never get through.
    EXPECT_EQ(joined(a.headers, "Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(joined(a.headers, "Access-Control-Allow-Credentials"), c.allow_credentials);
    EXPECT_EQ(joined(a.headers, "Access-Control-Expose-Headers"), c.expose);
    EXPECT_EQ(joined(a.headers, "Vary"), c.vary);
    // Non-CORS headers of the handler pass through in every case.
    EXPECT_EQ(a.headers.Get("X-Total-Count"), "3");
  }
}

// Without a policy, the handler's own "*" goes out as set. OPTIONS is not among the route's
// methods, so a preflight gets 405 with no CORS headers.
TEST(Cors, WithoutPolicyAnswersAreUntouched) {
  Router router;
  router.Handle("/rpc/{proc}", {"GET", "POST"}, routineLike);
  Answer a = serve(router, "POST", "/rpc/f", {{"Origin", kApp}});
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(joined(a.headers, "Vary"), "Accept");
  a = serve(router, "OPTIONS", "/rpc/f", {{"Origin", kApp}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(a.status, 405);
  EXPECT_FALSE(a.headers.Has("Access-Control-Allow-Origin"));
}

TEST(Cors, AnswerWithoutBodyAndRouterAnswers) {
  Router router;
  router.Handle("/dml/{table}", {"GET", "DELETE"}, noContent);
  router.Cors(policy({kApp}));  // routes registered before the policy are covered too
  std::map<std::string, std::string> from_app = {{"Origin", kApp}};

  // A 204 with no body still carries the policy headers. Only Content-Disposition is exposed,
  // because noContent sets no header of its own.
  Answer a = serve(router, "DELETE", "/dml/t", from_app);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), kApp);
  EXPECT_EQ(a.headers.Get("Access-Control-Expose-Headers"), "Content-Disposition");

  // A known path with another method is still an answer the page may read.
  a = serve(router, "PUT", "/dml/t", from_app);
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), kApp);

  // Unknown and unclean paths are answered as without a policy.
  a = serve(router, "GET", "/nothing", from_app);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_FALSE(a.headers.Has("Access-Control-Allow-Origin"));
  a = serve(router, "GET", "/dml//t", from_app);
  // A path with an empty segment gets the router's 301 redirect, which also goes out without CORS
  // headers.
  EXPECT_EQ(a.status, 301);
  EXPECT_FALSE(a.headers.Has("Access-Control-Allow-Origin"));
}

// A preflight is OPTIONS with Origin and Access-Control-Request-Method on a known path from an
// allowed origin. It gets 204, an empty body, Max-Age, Vary: Origin and no credentials.
// Allow-Methods merges the methods of every route matching the path; the requested method is not
// checked. Allow-Headers echoes only well-formed requested names, dropping "b:c" and the empty
// entry. A refused origin gets 405 and an unknown path 404, both without CORS headers. OPTIONS
// without a requested method is an ordinary request: 405, but still with Allow-Origin.
TEST(Cors, Preflight) {
  struct Case {
    std::string name;
    std::string path;
    std::map<std::string, std::string> headers;
    int status;
    std::string allow_origin;
    std::string allow_methods;
    std::string allow_headers;
  };
  std::vector<Case> cases = {
      {"route methods and requested headers",
       "/rpc/f",
       {{"Origin", kApp},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type, prefer, x-format, x-custom"}},
       204,
       kApp,
       "GET, POST",
       "content-type, prefer, x-format, x-custom"},
      {"no headers requested",
       "/rpc/f",
       {{"Origin", kApp}, {"Access-Control-Request-Method", "GET"}},
       204,
       kApp,
       "GET, POST",
       ""},
      {"only header names are echoed",
       "/rpc/f",
       {{"Origin", kApp},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "x-a, b:c, ,x-b"}},
       204,
       kApp,
       "GET, POST",
       "x-a, x-b"},
      {"method the route lacks: the browser decides",
       "/rpc/f",
       {{"Origin", kApp}, {"Access-Control-Request-Method", "DELETE"}},
       204,
       kApp,
       "GET, POST",
       ""},
      {"methods of every route on the path",
       "/items",
       {{"Origin", kApp}, {"Access-Control-Request-Method", "PUT"}},
       204,
       kApp,
       "GET, PUT, DELETE",
       ""},
      {"origin not allowed",
       "/rpc/f",
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       405,
       "",
       "",
       ""},
      {"unknown path", "/rpc/f/x", {{"Origin", kApp}, {"Access-Control-Request-Method", "POST"}}, 404, "", "", ""},
      {"OPTIONS that is no preflight", "/rpc/f", {{"Origin", kApp}}, 405, kApp, "", ""},
  };
  // The policy is installed between registrations, so routes added before and after it are covered
  // alike. "/items" matches both "/items" and "/{table}", giving GET, PUT, DELETE with GET listed
  // once.
  Router router;
  router.Handle("/rpc/{proc}", {"GET", "POST"}, routineLike);
  router.Cors(policy({kApp}));
  router.Handle("/items", {"GET", "PUT"}, noContent);
  router.Handle("/{table}", {"GET", "DELETE"}, noContent);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve(router, "OPTIONS", c.path, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Methods"), c.allow_methods);
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Headers"), c.allow_headers);
    if (c.status == 204) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.headers.Get("Access-Control-Max-Age"), "600");
      EXPECT_EQ(a.headers.Get("Vary"), "Origin");
      EXPECT_FALSE(a.headers.Has("Access-Control-Allow-Credentials"));
    }
  }
}

// With credentials, the preflight adds Allow-Credentials "true" and uses this policy's max age of
// 30. Under "*" it answers "*" and lists only GET, the single method of /status.
TEST(Cors, PreflightWithCredentialsAndAnyOrigin) {
  std::map<std::string, std::string> preflight = {{"Origin", "http://localhost:8000"},
                                                  {"Access-Control-Request-Method", "POST"}};
  Router creds;
  creds.Cors(std::make_shared<CorsPolicy>(CorsOptions{{"http://localhost:8000"}, true, 30, {}}));
  creds.Handle("/status", {"GET"}, noContent);
  Answer a = serve(creds, "OPTIONS", "/status", preflight);
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), "http://localhost:8000");
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(a.headers.Get("Access-Control-Max-Age"), "30");

  Router any;
  any.Cors(policy({"*"}));
  any.Handle("/status", {"GET"}, noContent);
  a = serve(any, "OPTIONS", "/status", preflight);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Methods"), "GET");
}

// On the asynchronous path the answer is finished later through a Responder. The policy must still
// replace the routine's "*" with kApp, expose X-Routine and set Vary: Origin. This must hold
// whether the headers go out with the first Write or only at Finish.
TEST(Cors, AnswersFinishedLaterCarryTheHeaders) {
  struct Case {
    std::string name;
    bool body;
  };
  for (const Case& c : std::vector<Case>{{"with a body", true}, {"without a body", false}}) {
    SCOPED_TRACE(c.name);
    Router router;
    router.Cors(policy({kApp}));
    std::shared_ptr<Responder> seen;
    bool body = c.body;
    router.HandleAsync("/rpc/{proc}", {"POST"}, routineLike,
                       [&seen, body](const std::shared_ptr<Request>&, const std::shared_ptr<Responder>& out) {
                         seen = out;
                         out->Writer().Header().Set("Access-Control-Allow-Origin", "*");
                         out->Writer().Header().Set("X-Routine", "1");
                         if (body) (void)out->Writer().Write("{}");
                         return true;
                       });
    auto r = std::make_shared<Request>();
    r->method = "POST";
    r->path = "/rpc/f";
    r->headers.Set("Origin", kApp);
    auto resolved = router.Resolve(*r);
    ASSERT_NE(resolved.async, nullptr);
    auto memory = std::make_shared<MemoryResponder>();
    // The asynchronous handler returns true to say it took the request. Finish runs only after it
    // returns, through the responder it kept.
    ASSERT_TRUE((*resolved.async)(r, memory));
    seen->Finish();
    // Exactly one Finish reached the responder.
    EXPECT_EQ(memory->finished, 1);
    const Headers& sent = memory->writer.Sent();
    EXPECT_EQ(joined(sent, "Access-Control-Allow-Origin"), kApp);
    EXPECT_EQ(sent.Get("Access-Control-Expose-Headers"), "Content-Disposition, X-Routine");
    EXPECT_EQ(sent.Get("Vary"), "Origin");
  }
}

}  // namespace
}  // namespace pelk::http
