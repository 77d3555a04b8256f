#include "http/server.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/client_watch.h"
#include "http/request_body.h"
#include "http/response_writer.h"
#include "logger/logger.h"

namespace pelk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The room a connection's read buffer gets while a large body is read.
constexpr size_t kBodyReadSize = 64 * 1024;
// The largest body an asynchronous handler is offered on the event loop.
constexpr size_t kLoopBodyLimit = 1 << 20;
// What a request refused for want of room for its body is told to wait.
constexpr const char* kBodyRetryAfter = "5";
// How long a refused request's remaining bytes are read and dropped before
// the connection closes, so that its client reads the answer, not a reset.
constexpr auto kLinger = std::chrono::seconds(5);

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

class Session;

class Server::Impl {
 public:
  Impl(std::string port, const Router& router, ServerOptions opts)
      : port_(std::move(port)), router_(router), opts_(opts),
        ios_(MakeLoops(getenv("XIO") ? atoi(getenv("XIO")) : opts.io_threads ? opts.io_threads : std::max(1u, std::thread::hardware_concurrency()))),
        acceptor_(*ios_[0]), workers_(opts.workers),
        budget_(opts.body_budget ? opts.body_budget : std::make_shared<BodyBudget>(uint64_t{1} << 30)) {}

  // One event loop per I/O thread, each run by its thread alone: a
  // connection stays on one loop, so its steps never hop between threads.
  // Loops are shared: a database connection that waits on one keeps it.
  static std::vector<std::shared_ptr<asio::io_context>> MakeLoops(unsigned n) {
    std::vector<std::shared_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(std::make_shared<asio::io_context>(1));
    return out;
  }
  const std::shared_ptr<asio::io_context>& NextLoop() {
    return ios_[next_loop_.fetch_add(1, std::memory_order_relaxed) % ios_.size()];
  }

  Status Listen();
  Status Serve();
  Status Shutdown(const Context& ctx);
  void DoAccept();

  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);

  std::string port_;
  const Router& router_;
  ServerOptions opts_;
  std::vector<std::shared_ptr<asio::io_context>> ios_;
  std::atomic<size_t> next_loop_{0};
  tcp::acceptor acceptor_;
  asio::thread_pool workers_;
  // Cancels run here: an adapter's cancel may take a round trip to its
  // database (PostgreSQL opens a connection for it), which must not stall an
  // event loop.
  asio::thread_pool cancels_{1};
  std::shared_ptr<BodyBudget> budget_;
  std::atomic<bool> closing_{false};
  bool listening_ = false;
  uint16_t bound_port_ = 0;

  std::mutex mu_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
};

// One connection: owns its socket, read buffer and parser.  Reads run on its
// event loop.  A blocking handler runs on a worker, which also starts the next
// read; an asynchronous one answers through a SessionResponder, whose answer
// is sent from the loop before the next read.  While either runs, the watch
// looks out for the client leaving.  The requests of a connection share one
// cancellation: once it is used the connection ends.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<asio::io_context> loop, Server::Impl& srv)
      : socket_(std::move(socket)), loop_(std::move(loop)), srv_(srv) {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  void Start() { DoRead(); }
  bool Busy() const { return busy_.load(); }
  const std::string& Remote() const { return remote_; }
  // Cancels the request in progress, from any thread.
  void Cancel() { stop_.request_stop(); }
  // Ends the connection from any thread; a blocked write fails at once.
  void Abort() {
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }
  void CloseIfIdle() {
    if (!busy_.load()) Abort();
  }

 private:
  void DoRead() {
    if (srv_.closing_.load()) {
      Close();
      return;
    }
    busy_ = false;
    if (buffer_.capacity() > kBodyReadSize / 2) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(srv_.opts_.header_limit);
    parser_->body_limit(srv_.opts_.body_limit);
    parser_->get().body().SetBudget(*srv_.budget_);
    beast::http::async_read_header(socket_, buffer_, *parser_,
                                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    auto& req = parser_->get();
    auto expect = req[beast::http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code wec;
      asio::write(socket_, asio::buffer(kContinue.data(), kContinue.size()), wec);
      if (wec) return Close();
    }
    // A large body (or one of unknown size) is read on a worker: it may go to
    // a spool file, and a file write can wait on the disk for seconds, which
    // no event loop may.  Reads take what room the buffer has, so it gets
    // room for large ones, given back once the request is done.
    auto length = parser_->content_length();
    if (parser_->chunked() || (length && *length > kLoopBodyLimit)) {
      buffer_.reserve(kBodyReadSize);
      asio::post(srv_.workers_, [self = shared_from_this()] {
        beast::error_code ec;
        beast::http::read(self->socket_, self->buffer_, *self->parser_, ec);
        self->OnBody(ec, false);
      });
      return;
    }
    beast::http::async_read(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == beast::http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::not_connected || ec == asio::error::bad_descriptor) {
      return Close();
    }
    if (parser_ && parser_->get().body().Failure()) {
      logger::Error("http: could not store request body",
                    {{"remote", remote_}, {"error", parser_->get().body().Failure()->Text()}});
      return RespondAndClose(503, "503 Service Unavailable", kBodyRetryAfter);
    }
    if (ec == beast::http::error::partial_message) return Close();
    // Logged before the answer goes out, so that whoever sees the answer
    // finds the line already written.
    logger::Info("http: malformed request", {{"remote", remote_}, {"error", ec.message()}});
    if (ec == beast::http::error::header_limit) {
      RespondAndClose(431, "431 Request Header Fields Too Large");
    } else if (ec == beast::http::error::body_limit) {
      RespondAndClose(413, "413 Request Entity Too Large");
    } else {
      RespondAndClose(400, "400 Bad Request");
    }
  }

  // Answers a request that cannot be read to its end, then lingers.
  void RespondAndClose(int status, std::string_view body, const char* retry_after = nullptr) {
    SocketResponseWriter w(socket_, false, false);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    if (retry_after != nullptr) w.Header().Set("Retry-After", retry_after);
    w.WriteHeader(status);
    (void)w.Write(body);
    w.Finish();
    Linger();
  }

  // The client may still be sending what was refused: closing now would
  // answer it with a reset that can destroy the answer before it is read.
  // So the sending side is shut and whatever comes is dropped, until the
  // client closes or a deadline passes.
  void Linger() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    linger_ = std::make_unique<asio::steady_timer>(*loop_, kLinger);
    linger_->async_wait([self = shared_from_this()](beast::error_code) { self->Close(); });
    DrainSome(std::make_shared<std::array<char, 4096>>());
  }

  void DrainSome(std::shared_ptr<std::array<char, 4096>> scratch) {
    socket_.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](beast::error_code ec, size_t) {
      if (!ec) return self->DrainSome(scratch);
      self->linger_->cancel();
      self->Close();
    });
  }

  // On the loop, or on a worker for a large body.
  void OnBody(beast::error_code ec, bool on_loop = true) {
    if (ec) return OnReadError(ec);
    auto req = std::make_shared<Request>();
    auto& msg = parser_->get();
    req->method = std::string(msg.method_string());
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
    if (!path || req->raw_path.empty() || req->raw_path[0] != '/' || !ValidUtf8(*path)) {
      logger::Info("http: malformed request", {{"remote", remote_}, {"error", "invalid request path"}});
      return RespondAndClose(400, "400 Bad Request");
    }
    req->path = std::move(*path);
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

    // From here until the answer is written the connection counts as busy:
    // a graceful shutdown waits for it instead of closing it.
    busy_ = true;
    Router::Resolved resolved = srv_.router_.Resolve(*req);
    if (srv_.opts_.observer != nullptr) {
      observed_kind_ = resolved.kind;
      observed_method_ = req->method;
      observed_start_ = std::chrono::steady_clock::now();
      srv_.opts_.observer->Started(resolved.kind);
    }
    // The router's own answers come at once and need no body.
    if (!resolved.blocking) return Run(*req, resolved);
    // With the next request already read, the client is pipelining: it
    // still waits for this answer, so there is no leaving to watch for.
    if (buffer_.size() == 0) {
      watch_.Start(shared_from_this(), [this, req] { OnClientGone(*req); });
    }
    // Asynchronous handlers start on the loop, and take small bodies only: a
    // database client may write a large one out in one go.
    if (on_loop && !body_spool_ && resolved.async != nullptr && StartAsync(req, *resolved.async)) return;
    asio::post(srv_.workers_, [self = shared_from_this(), req, resolved] {
      if (!self->body_spool_ || self->LoadBody(*req)) self->Run(*req, resolved);
    });
  }

  void Run(Request& req, Router::Resolved resolved) {
    SocketResponseWriter w(socket_, keep_alive_ && !srv_.closing_.load(), head_, &watch_.Gone());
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
  void Complete(SocketResponseWriter& w) {
    EndRequest();
    bool keep_alive = w.Finish();
    Observed(w.StatusCode(), w.BytesSent());
    if (!keep_alive) return Close();
    DoRead();
  }

  // Reads a body that went to disk back into the request, once the budget
  // has room for it.  A body that can never fit is answered 413, one that
  // finds no room in time 503; then false.
  bool LoadBody(Request& req) {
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
    SocketResponseWriter w(socket_, keep_alive_ && !srv_.closing_.load(), head_, &watch_.Gone());
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    if (refusal == 503) w.Header().Set("Retry-After", kBodyRetryAfter);
    w.WriteHeader(refusal);
    (void)w.Write(refusal == 503 ? "503 Service Unavailable" : "413 Request Entity Too Large");
    Complete(w);
    return false;
  }

  // The request is answered: stop watching its client, keeping the bytes of
  // a pipelined next request for the parser, and give its body's room back.
  void EndRequest() {
    std::string early = watch_.Stop();
    if (!early.empty()) {
      buffer_.commit(asio::buffer_copy(buffer_.prepare(early.size()), asio::buffer(early)));
    }
    body_share_.Release();
    body_spool_.reset();
  }

  // On the loop, when the watch saw the client leave: the request is
  // cancelled (on the cancel thread) and its handler finishes on its own.
  void OnClientGone(const Request& req) {
    if (stop_.stop_requested()) return;  // the server is dropping it anyway
    logger::Info("http: client closed the connection",
                 {{"method", req.method}, {"path", req.path}, {"remote", remote_}});
    asio::post(srv_.cancels_, [stop = stop_]() mutable { stop.request_stop(); });
  }

  // Offers the request to an asynchronous handler; true when it took it.
  bool StartAsync(const std::shared_ptr<Request>& req, const AsyncHandler& async) {
    auto responder = std::make_shared<SessionResponder>(shared_from_this(), keep_alive_ && !srv_.closing_.load(), head_);
    try {
      return async(req, responder);
    } catch (const std::exception& e) {
      logger::Error("http: handler failed", {{"path", req->path}, {"error", e.what()}});
      responder->InternalError();
      return true;
    }
  }

  // Sends an answer built in memory, then reads the next request.  Nothing
  // is sent to a client that left.
  void SendAnswer(std::string answer, bool keep_alive, int status) {
    EndRequest();
    if (watch_.Gone()) {
      Observed(status, 0);
      return Close();
    }
    answer_ = std::move(answer);
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this(), keep_alive, status](beast::error_code ec, size_t sent) {
                        self->OnAnswerSent(ec, keep_alive, status, sent);
                      });
  }

  void OnAnswerSent(beast::error_code ec, bool keep_alive, int status, size_t sent) {
    Observed(status, sent);
    answer_.clear();
    answer_.shrink_to_fit();
    if (ec || !keep_alive) return Close();
    DoRead();
  }

  // The Responder of one request on this session.
  class SessionResponder final : public Responder {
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

  // Reports the answer of the request being served to the observer, if any.
  void Observed(int status, uint64_t bytes) {
    RequestObserver* o = srv_.opts_.observer;
    if (o == nullptr) return;
    o->Finished({observed_kind_, observed_method_, status, bytes,
                 std::chrono::steady_clock::now() - observed_start_});
  }

  void Close() {
    busy_ = false;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    srv_.Unregister(this);
  }

  tcp::socket socket_;
  std::shared_ptr<asio::io_context> loop_;  // the one the socket is served on
  Server::Impl& srv_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<SpoolBody>> parser_;
  std::stop_source stop_;
  ClientWatch watch_{socket_};
  BodyBudget::Share body_share_;                   // the room the body in memory takes
  std::unique_ptr<common::TempFile> body_spool_;   // the body, when it waits on disk
  std::unique_ptr<asio::steady_timer> linger_;
  std::atomic<bool> busy_{false};
  bool keep_alive_ = true;
  bool head_ = false;
  std::string remote_;
  std::string answer_;
  // The request being served, as the observer sees it.
  int observed_kind_ = 0;
  std::string observed_method_;
  std::chrono::steady_clock::time_point observed_start_;
};

void Server::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  sessions_[s.get()] = s;
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.erase(s);
}

Status Server::Impl::Listen() {
  if (listening_) return Ok();
  uint16_t port = 0;
  if (!port_.empty()) {
    char* end = nullptr;
    long v = std::strtol(port_.c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 65535) return Fail("listen tcp: address :" + port_ + ": invalid port");
    port = static_cast<uint16_t>(v);
  }
  boost::system::error_code ec;
  tcp::endpoint ep(tcp::v6(), port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  } else {
    ep = tcp::endpoint(tcp::v4(), port);
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return Fail("listen tcp :" + port_ + ": " + ec.message());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) return Fail("listen tcp :" + port_ + ": bind: " + ec.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp :" + port_ + ": listen: " + ec.message());
  bound_port_ = acceptor_.local_endpoint().port();
  listening_ = true;
  return Ok();
}

void Server::Impl::DoAccept() {
  std::shared_ptr<asio::io_context> loop = NextLoop();
  acceptor_.async_accept(*loop, [this, loop](boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      logger::Info("http: accept error", {{"error", ec.message()}});
    } else {
      socket.set_option(tcp::no_delay(true), ec);
      auto s = std::make_shared<Session>(std::move(socket), loop, *this);
      Register(s);
      s->Start();
    }
    if (!closing_.load()) DoAccept();
  });
}

Status Server::Impl::Serve() {
  if (auto s = Listen(); !s) return s;
  DoAccept();
  // Loops without a connection yet must keep running until Shutdown stops them.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (auto& io : ios_) keep.push_back(asio::make_work_guard(*io));
  std::vector<std::thread> threads;
  for (size_t i = 1; i < ios_.size(); ++i) threads.emplace_back([this, i] { ios_[i]->run(); });
  ios_[0]->run();
  for (auto& t : threads) t.join();
  return Fail(Error("http: Server closed", ErrorKind::kServerClosed));
}

Status Server::Impl::Shutdown(const Context& ctx) {
  closing_ = true;
  asio::post(*ios_[0], [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
  std::optional<Error> result;
  while (true) {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(mu_);
      for (auto& [p, w] : sessions_) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    if (live.empty()) break;
    for (auto& s : live) s->CloseIfIdle();
    if (ctx.Done()) {
      result = ctx.Err();
      for (auto& s : live) logger::Info("http: dropping connection", {{"remote", s->Remote()}, {"busy", s->Busy() ? "true" : "false"}});
      for (auto& s : live) s->Cancel();
      for (auto& s : live) s->Abort();
      live.clear();
      // Requests waiting on the event loop end once cancelled; give them a
      // moment to come back so that nothing is left holding a connection.
      for (int i = 0; i < 100; ++i) {
        {
          std::lock_guard lock(mu_);
          if (sessions_.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  workers_.join();
  cancels_.join();
  for (auto& io : ios_) io->stop();
  if (result) return Fail(*result);
  return Ok();
}

Server::Server(std::string port, const Router& router, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(port), router, opts)) {}
Server::~Server() = default;
Status Server::Listen() { return impl_->Listen(); }
uint16_t Server::Port() const { return impl_->bound_port_; }
Status Server::Serve() { return impl_->Serve(); }
Status Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace pelk::http
