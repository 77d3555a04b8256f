// Watching a connection for its client going away while a handler serves a
// request (internal to the http package).
//
// An end of stream or an error on the socket means the client closed or
// reset the connection.  Bytes that arrive instead are the next request of a
// client that pipelines: they are kept, handed back by Stop to be parsed
// next, and the watch ends there, as a pipelining client is still reading.
// Start runs on the socket's event loop; Stop and Gone may be called from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace pelk::http {

class ClientWatch {
 public:
  explicit ClientWatch(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Starts watching.  `on_gone` runs once, on the event loop, when the client
  // has gone; `owner` (the connection) is kept alive while a wait is pending.
  void Start(std::shared_ptr<void> owner, std::function<void()> on_gone);
  // Stops watching and returns the bytes of a next request that arrived
  // meanwhile (the caller puts them before anything read later).
  std::string Stop();
  // Whether the client went away; set before `on_gone` runs.
  const std::atomic<bool>& Gone() const { return gone_; }

 private:
  void arm(std::shared_ptr<void> owner);
  void onReadable(const std::shared_ptr<void>& owner, uint64_t epoch, const boost::system::error_code& ec);

  boost::asio::ip::tcp::socket& socket_;
  std::mutex mu_;
  bool watching_ = false;
  uint64_t epoch_ = 0;  // tells a wait of an earlier request from the current one
  std::string early_;
  std::function<void()> on_gone_;
  std::atomic<bool> gone_{false};
};

}  // namespace pelk::http
