// The server's shared state (internal to the http package): its event
// loops, thread pools, listener and the connections it serves.  Accepting
// lives in accept.cpp, a connection in session*.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/server.h"

namespace pelk::http {

class Session;

// Logs a recurring condition at most once a second, with how often it
// happened since the last line.  Used from one thread.
class RateLimitedNote {
 public:
  explicit RateLimitedNote(std::string message) : message_(std::move(message)) {}
  void Happened(uint64_t times = 1);

 private:
  std::string message_;
  std::chrono::steady_clock::time_point last_{};
  uint64_t pending_ = 0;
};

class Server::Impl {
 public:
  Impl(std::string port, const Router& router, ServerOptions opts);
  ~Impl();

  const std::shared_ptr<boost::asio::io_context>& NextLoop() {
    return ios_[next_loop_.fetch_add(1, std::memory_order_relaxed) % ios_.size()];
  }

  Status Listen();
  Status Serve();
  Status Shutdown(const Context& ctx);

  // Accepting (accept.cpp), all on the first loop.
  void DoAccept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket,
                const std::shared_ptr<boost::asio::io_context>& loop);
  void PauseAccepting();
  size_t RefuseWaiting(bool out_of_descriptors);

  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);

  std::string port_;
  const Router& router_;
  const ServerOptions opts_;
  // The shortest timeout: how often a connection's timer wakes at least.
  const std::chrono::steady_clock::duration tick_;
  std::vector<std::shared_ptr<boost::asio::io_context>> ios_;
  std::atomic<size_t> next_loop_{0};
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::thread_pool workers_;
  // Cancels run here: an adapter's cancel may take a round trip to its
  // database (PostgreSQL opens a connection for it), which must not stall an
  // event loop.
  boost::asio::thread_pool cancels_{1};
  // Large bodies are parsed, and spooled to disk, here: a file write may
  // wait on the disk, which no event loop may, and a slow body must not
  // hold a worker.
  boost::asio::thread_pool spoolers_{2};
  std::shared_ptr<BodyBudget> budget_;
  std::atomic<bool> closing_{false};
  bool listening_ = false;
  uint16_t bound_port_ = 0;
  std::string address_;  // as errors and logs name it

  // Accepting pauses while the connections are at their limit or the
  // process is out of descriptors; one descriptor is held in reserve so
  // that a connection that cannot be served can still be taken and closed.
  boost::asio::steady_timer accept_pause_;
  int reserve_fd_ = -1;
  RateLimitedNote at_limit_{"http: connection limit reached, refusing connections"};
  RateLimitedNote no_descriptors_{"http: out of file descriptors, refusing connections"};

  std::mutex mu_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  std::atomic<uint64_t> live_{0};  // connections being served
};

}  // namespace pelk::http
