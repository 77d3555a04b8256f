#include "http/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "http/session.h"
#include "logger/logger.h"

namespace pelk::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One event loop per I/O thread, each run by its thread alone: a connection
// stays on one loop, so its steps never hop between threads.  Loops are
// shared: a database connection that waits on one keeps it.
std::vector<std::shared_ptr<asio::io_context>> makeLoops(unsigned n) {
  std::vector<std::shared_ptr<asio::io_context>> out;
  for (unsigned i = 0; i < n; ++i) out.push_back(std::make_shared<asio::io_context>(1));
  return out;
}

std::chrono::steady_clock::duration shortestTimeout(const ServerOptions& o) {
  return std::max<std::chrono::steady_clock::duration>(
      std::min({o.header_timeout, o.body_timeout, o.send_timeout, o.idle_timeout}), std::chrono::milliseconds(1));
}

}  // namespace

Server::Impl::Impl(std::string port, const Router& router, ServerOptions opts)
    : port_(std::move(port)),
      router_(router),
      opts_(std::move(opts)),
      tick_(shortestTimeout(opts_)),
      ios_(makeLoops(opts_.io_threads ? opts_.io_threads : std::max(1u, std::thread::hardware_concurrency()))),
      acceptor_(*ios_[0]),
      workers_(opts_.workers),
      budget_(opts_.body_budget ? opts_.body_budget : std::make_shared<BodyBudget>(uint64_t{1} << 30)),
      accept_pause_(*ios_[0]) {
  // An IPv6 literal is written in brackets before the port.
  address_ = opts_.host.find(':') != std::string::npos ? "[" + opts_.host + "]:" + port_ : opts_.host + ":" + port_;
}

Server::Impl::~Impl() {
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
}

void Server::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  sessions_[s.get()] = s;
  live_.fetch_add(1);
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard lock(mu_);
  if (sessions_.erase(s) > 0) live_.fetch_sub(1);
}

Status Server::Impl::Listen() {
  if (listening_) return Ok();
  uint16_t port = 0;
  if (!port_.empty()) {
    char* end = nullptr;
    long v = std::strtol(port_.c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 65535) return Fail("listen tcp: address " + address_ + ": invalid port");
    port = static_cast<uint16_t>(v);
  }
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (opts_.host.empty()) {
    // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone where the
    // system has no IPv6.
    ep = tcp::endpoint(tcp::v6(), port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    } else {
      ep = tcp::endpoint(tcp::v4(), port);
      acceptor_.open(ep.protocol(), ec);
    }
  } else {
    asio::ip::address addr = asio::ip::make_address(opts_.host, ec);
    if (ec) return Fail("listen tcp " + address_ + ": invalid address: " + ec.message());
    ep = tcp::endpoint(addr, port);
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return Fail("listen tcp " + address_ + ": " + ec.message());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) return Fail("listen tcp " + address_ + ": bind: " + ec.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp " + address_ + ": listen: " + ec.message());
  bound_port_ = acceptor_.local_endpoint().port();
  // Refusing what waits in the listen queue must not wait for more.
  acceptor_.non_blocking(true, ec);
  reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  listening_ = true;
  return Ok();
}

Status Server::Impl::Serve() {
  if (auto s = Listen(); !s) return s;
  asio::post(*ios_[0], [this] { DoAccept(); });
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
    accept_pause_.cancel();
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
      for (auto& s : live)
        logger::Info("http: dropping connection", {{"remote", s->Remote()}, {"busy", s->Busy() ? "true" : "false"}});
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
  spoolers_.join();
  cancels_.join();
  for (auto& io : ios_) io->stop();
  if (result) return Fail(*result);
  return Ok();
}

Server::Server(std::string port, const Router& router, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(port), router, std::move(opts))) {}
Server::~Server() = default;
Status Server::Listen() { return impl_->Listen(); }
uint16_t Server::Port() const { return impl_->bound_port_; }
Status Server::Serve() { return impl_->Serve(); }
Status Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace pelk::http
