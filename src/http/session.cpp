// Serving a request that has been read: routing it, running its handler on
// the loop, a worker or asynchronously, and ending the connection.
#include "http/session.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include "logger/logger.h"

namespace pelk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// What a request refused for want of room for its body is told to wait.
constexpr const char* kBodyRetryAfter = "5";

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// The answer to a handler that failed before writing anything.
void answerInternalError(ResponseWriter& w) {
  if (w.Started()) return;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(500);
  (void)w.Write("Internal Server Error\n");
}

}  // namespace

Session::Session(tcp::socket socket, std::shared_ptr<asio::io_context> loop, Server::Impl& srv)
    : socket_(std::move(socket)), loop_(std::move(loop)), srv_(srv), timer_(*loop_, srv.tick_) {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Every way a connection ends goes through Close; this keeps the count of
// connections right should one not.
Session::~Session() {
  if (!closed_.exchange(true)) srv_.Unregister(this);
}

void Session::Start() {
  timer_.Start(weak_from_this(), [this](ConnectionTimer::Wait wait) { OnDeadline(wait); });
  DoRead();
}

void Session::Abort() { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

// On the loop, once the whole request is read.
void Session::OnBody() {
  timer_.Clear();
  std::shared_ptr<Request> req = BuildRequest();
  if (!req) {
    logger::Info("http: malformed request", {{"remote", remote_}, {"error", "invalid request path"}});
    return RespondAndClose(400, "400 Bad Request");
  }
  // From here until the answer is written the connection counts as busy:
  // a graceful shutdown waits for it instead of closing it.
  busy_ = true;
  Router::Resolved resolved = srv_.router_.Resolve(*req);
  if (srv_.opts_.observer != nullptr) {
    observed_kind_ = resolved.kind;
    observed_start_ = std::chrono::steady_clock::now();
    srv_.opts_.observer->Started(resolved.kind);
  }
  // The router's own answers, and routes that answer at once, need no body
  // and no thread.
  if (!resolved.blocking) return RunOnLoop(*req, resolved);
  // With the next request already read, the client is pipelining: it
  // still waits for this answer, so there is no leaving to watch for.
  if (buffer_.size() == 0) {
    watch_.Start(shared_from_this(), [this, req] { OnClientGone(*req); });
  }
  // Asynchronous handlers start on the loop, and take small bodies only: a
  // database client may write a large one out in one go.
  if (!body_spool_ && resolved.async != nullptr && StartAsync(req, *resolved.async)) return;
  asio::post(srv_.workers_, [self = shared_from_this(), req, resolved] {
    if (!self->body_spool_ || self->LoadBody(*req)) self->Run(*req, resolved);
  });
}

// The request as handlers see it; nullptr when its path is unusable.
std::shared_ptr<Request> Session::BuildRequest() {
  auto req = std::make_shared<Request>();
  auto& msg = parser_->get();
  req->method = method_;
  std::string_view target(msg.target().data(), msg.target().size());
  // An absolute-form target carries the scheme and authority before the path.
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  req->raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
  auto path = PathUnescape(req->raw_path);
  if (!path || req->raw_path.empty() || req->raw_path[0] != '/' || !ValidUtf8(*path)) return nullptr;
  req->path = std::move(*path);
  path_ = req->path;
  for (const auto& field : msg) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    std::string_view value(field.value().data(), field.value().size());
    if (beast::iequals(name, "host")) {
      if (req->host.empty()) req->host = std::string(value);
      continue;
    }
    req->headers.Add(name, std::string(value));
  }
  RequestBody& body = msg.body();
  req->body = std::move(body.Text());
  body_share_ = std::move(body.Share());
  body_spool_ = std::move(body.Spool());
  req->remote_addr = remote_;
  req->ctx = Context(stop_.get_token());
  keep_alive_ = msg.keep_alive();
  head_ = msg.method() == beast::http::verb::head;
  parser_.reset();
  return req;
}

// A route that answers at once: its answer is built in memory and sent
// without waiting for the client.
void Session::RunOnLoop(Request& req, const Router::Resolved& resolved) {
  std::string out = std::move(answer_);  // the last answer's buffer, reused
  out.clear();
  SocketResponseWriter w(out, keep_alive_ && !srv_.closing_.load(), head_);
  try {
    (*resolved.handler)(req, w);
  } catch (const std::exception& e) {
    logger::Error("http: handler failed", {{"path", req.path}, {"error", e.what()}});
    answerInternalError(w);
  }
  bool keep_alive = w.Finish();
  SendAnswer(std::move(out), keep_alive, w.StatusCode());
}

SocketResponseWriter Session::SocketWriter(const Request& req) {
  return SocketResponseWriter(socket_, keep_alive_ && !srv_.closing_.load(), head_, &watch_.Gone(),
                              srv_.opts_.send_timeout, [this, &req] { OnSendStalled(req); });
}

// On a worker.
void Session::Run(Request& req, const Router::Resolved& resolved) {
  SocketResponseWriter w = SocketWriter(req);
  try {
    (*resolved.handler)(req, w);
  } catch (const std::exception& e) {
    logger::Error("http: handler failed", {{"path", req.path}, {"error", e.what()}});
    answerInternalError(w);
  }
  Complete(w);
}

// Sends the rest of a response written on this thread, then goes on with
// the connection.  The next read is started from this thread: nothing else
// touches the session until it completes, and skipping a hand-off back to
// the I/O threads saves a wake-up per request.
void Session::Complete(SocketResponseWriter& w) {
  EndRequest();
  bool keep_alive = w.Finish();
  Observed(w.StatusCode(), w.BytesSent());
  if (!keep_alive) return Close();
  DoRead();
}

// Reads a body that went to disk back into the request, once the budget
// has room for it.  A body that can never fit is answered 413, one that
// finds no room in time 503; then false.
bool Session::LoadBody(Request& req) {
  std::unique_ptr<common::TempFile> spool = std::move(body_spool_);
  uint64_t charge = spool->Size() * RequestBody::kCharge;
  int refusal = 0;
  if (charge > srv_.budget_->Limit()) {
    refusal = 413;
  } else {
    auto until = BodyBudget::Clock::now() + srv_.opts_.body_wait;
    BodyBudget::Share share = srv_.budget_->Take(charge, until, stop_.get_token());
    if (share.Size() == charge) {
      auto text = spool->ReadAll();
      if (text) {
        req.body = std::move(*text);
        body_share_ = std::move(share);
        return true;
      }
      logger::Error("http: could not read request body back", {{"path", req.path}, {"error", text.error().Text()}});
    } else if (!stop_.stop_requested()) {
      logger::Warn("http: no memory for request body", {{"path", req.path}, {"size", std::to_string(spool->Size())}});
    }
    refusal = 503;
  }
  SocketResponseWriter w = SocketWriter(req);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  if (refusal == 503) w.Header().Set("Retry-After", kBodyRetryAfter);
  w.WriteHeader(refusal);
  (void)w.Write(refusal == 503 ? "503 Service Unavailable" : "413 Request Entity Too Large");
  Complete(w);
  return false;
}

// The request is answered: stop watching its client, keeping the bytes of
// a pipelined next request for the parser, and give its body's room back.
void Session::EndRequest() {
  std::string early = watch_.Stop();
  if (!early.empty()) {
    buffer_.commit(asio::buffer_copy(buffer_.prepare(early.size()), asio::buffer(early)));
  }
  body_share_.Release();
  body_spool_.reset();
}

// On the loop, when the watch saw the client leave: the request is
// cancelled (on the cancel thread) and its handler finishes on its own.
void Session::OnClientGone(const Request& req) {
  if (stop_.stop_requested()) return;  // the server is dropping it anyway
  logger::Info("http: client closed the connection", {{"method", req.method}, {"path", req.path}, {"remote", remote_}});
  asio::post(srv_.cancels_, [stop = stop_]() mutable { stop.request_stop(); });
}

// On the handler's thread, when its client took nothing for the send
// deadline: the request is cancelled as if the client had left, so that its
// database work stops and its connection goes back to the pool.
void Session::OnSendStalled(const Request& req) {
  logger::Info("http: send deadline passed", {{"method", req.method}, {"path", req.path}, {"remote", remote_}});
  asio::post(srv_.cancels_, [stop = stop_]() mutable { stop.request_stop(); });
}

// The Responder of one request on this session.
class Session::SessionResponder final : public Responder {
 public:
  SessionResponder(std::shared_ptr<Session> session, bool keep_alive, bool head)
      : session_(std::move(session)), loop_(session_->loop_), writer_(out_, keep_alive, head) {}
  ResponseWriter& Writer() override { return writer_; }
  std::shared_ptr<asio::io_context> Loop() override { return loop_; }
  void Finish() override {
    if (finished_.exchange(true)) return;
    bool keep_alive = writer_.Finish();
    std::shared_ptr<Session> session = std::move(session_);
    session->SendAnswer(std::move(out_), keep_alive, writer_.StatusCode());
  }
  void InternalError() {
    answerInternalError(writer_);
    Finish();
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<asio::io_context> loop_;
  std::string out_;
  SocketResponseWriter writer_;
  std::atomic<bool> finished_{false};
};

// Offers the request to an asynchronous handler; true when it took it.
bool Session::StartAsync(const std::shared_ptr<Request>& req, const AsyncHandler& async) {
  auto responder = std::make_shared<SessionResponder>(shared_from_this(), keep_alive_ && !srv_.closing_.load(), head_);
  try {
    return async(req, responder);
  } catch (const std::exception& e) {
    logger::Error("http: handler failed", {{"path", req->path}, {"error", e.what()}});
    responder->InternalError();
    return true;
  }
}

// Reports the answer of the request being served to the observer, if any.
void Session::Observed(int status, uint64_t bytes) {
  RequestObserver* o = srv_.opts_.observer;
  if (o == nullptr) return;
  o->Finished({observed_kind_, method_, status, bytes, std::chrono::steady_clock::now() - observed_start_});
}

void Session::Close() {
  busy_ = false;
  if (closed_.exchange(true)) return;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  srv_.Unregister(this);
}

}  // namespace pelk::http
