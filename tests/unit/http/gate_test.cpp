// A gate installed on a router: it runs before the handlers of the routes it
// guards, registered before or after it, on both the blocking and the
// asynchronous path, and its refusals carry the CORS headers.
#include <gtest/gtest.h>

#include "http/cors.h"
#include "http/memory_responder.h"
#include "http/router.h"

namespace pelk::http {
namespace {

using testing::MemoryResponder;
using testing::RecordingWriter;

// Passes requests with "X-Pass", asks to wait when it may not and "X-Wait"
// is set, refuses the rest with 401.  Guards every route but "/open".
class TestGate final : public Gate {
 public:
  bool Guards(std::string_view pattern) const override { return pattern != "/open"; }
  Verdict Admit(std::string_view, Request& r, ResponseWriter& w, bool may_wait) const override {
    ++calls;
    if (r.headers.Has("X-Wait") && !may_wait) return Verdict::kWait;
    if (r.headers.Has("X-Pass")) {
      r.caller = std::make_shared<const Caller>(Caller{"{}", "clerk"});
      return Verdict::kPass;
    }
    w.Header().Set("WWW-Authenticate", "Bearer");
    w.WriteHeader(401);
    return Verdict::kAnswered;
  }
  mutable int calls = 0;
};

void answer(Request& r, ResponseWriter& w) { (void)w.Write(r.caller ? r.caller->role : "nobody"); }

std::shared_ptr<Request> request(const std::string& path, std::vector<std::string> headers) {
  auto r = std::make_shared<Request>();
  r->method = "GET";
  r->path = path;
  r->headers.Set("Origin", "https://app.example.com");
  for (const auto& h : headers) r->headers.Set(h, "1");
  return r;
}

TEST(RouterGate, GuardsBlockingRoutes) {
  Router router;
  router.Handle("/before", {"GET"}, answer, false);
  auto gate = std::make_shared<TestGate>();
  router.Admit(gate);
  router.Cors(std::make_shared<CorsPolicy>(CorsOptions{{"https://app.example.com"}, false, 600, {}}));
  router.Handle("/after", {"GET"}, answer);
  router.Handle("/open", {"GET"}, answer, false);

  struct Case {
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string body;
    bool blocking;
  } cases[] = {
      {"/before", {"X-Pass"}, 200, "clerk", true},  // a check may wait, so the route now may too
      {"/before", {}, 401, "", true},
      {"/after", {"X-Pass"}, 200, "clerk", true},
      {"/after", {}, 401, "", true},
      {"/open", {}, 200, "nobody", false},
  };
  for (const auto& c : cases) {
    auto r = request(c.path, c.headers);
    Router::Resolved resolved = router.Resolve(*r);
    EXPECT_EQ(resolved.blocking, c.blocking) << c.path;
    RecordingWriter w;
    (*resolved.handler)(*r, w);
    EXPECT_EQ(w.StatusCode(), c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.Sent().Get("Access-Control-Allow-Origin"), "https://app.example.com") << c.path;
  }
  EXPECT_EQ(gate->calls, 4);
}

TEST(RouterGate, GuardsAsynchronousRoutes) {
  Router router;
  int async_calls = 0;
  router.HandleAsync("/rpc/{proc}", {"GET"}, answer,
                     [&async_calls](const std::shared_ptr<Request>& r, const std::shared_ptr<Responder>& out) {
                       ++async_calls;
                       answer(*r, out->Writer());
                       out->Finish();
                       return true;
                     });
  router.Admit(std::make_shared<TestGate>());

  struct Case {
    std::vector<std::string> headers;
    bool taken;  // answered on the loop
    int status;
    int async_calls;  // of the asynchronous handler
  } cases[] = {
      {{"X-Pass"}, true, 200, 1},
      {{}, true, 401, 0},
      // A gate that must wait leaves the request, untouched, to the blocking handler.
      {{"X-Wait", "X-Pass"}, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = request("/rpc/f", c.headers);
    Router::Resolved resolved = router.Resolve(*r);
    ASSERT_NE(resolved.async, nullptr);
    auto out = std::make_shared<MemoryResponder>();
    async_calls = 0;
    EXPECT_EQ((*resolved.async)(r, out), c.taken);
    EXPECT_EQ(async_calls, c.async_calls);
    if (!c.taken) {
      EXPECT_EQ(out->finished, 0);
      EXPECT_TRUE(out->writer.body.empty());
      RecordingWriter w;
      (*resolved.handler)(*r, w);
      EXPECT_EQ(w.body, "clerk");
      continue;
    }
    EXPECT_EQ(out->finished, 1);
    EXPECT_EQ(out->writer.StatusCode(), c.status);
  }
}

}  // namespace
}  // namespace pelk::http
