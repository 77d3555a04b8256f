// One connection of the server (internal to the http package).
//
// A session owns its socket, read buffer, parser and timer.  Reading
// (session_read.cpp) and answers written from memory (session_write.cpp)
// run on its event loop, asynchronously; routing and handlers are in
// session.cpp.  A blocking handler runs on a worker, which also starts the
// next read; an asynchronous one answers through a Responder, whose answer is
// sent from memory before the next read.  While either runs, the watch looks
// out for the client leaving.  The requests of a connection share one
// cancellation: once it is used the connection ends.
//
// The connection's one deadline at a time has its home beside the wait it
// bounds: the header's and the body's in session_read.cpp, an answer's in
// session_write.cpp (and, for a handler's own writes, in the response writer);
// the timer reports a passed one to OnDeadline.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/client_watch.h"
#include "http/connection_timer.h"
#include "http/request_body.h"
#include "http/response_writer.h"
#include "http/server_impl.h"

namespace pelk::http {

class Session : public std::enable_shared_from_this<Session> {
 public:
  using tcp = boost::asio::ip::tcp;

  Session(tcp::socket socket, std::shared_ptr<boost::asio::io_context> loop, Server::Impl& srv);
  ~Session();

  // Starts reading the first request; its header deadline runs from now.
  void Start();
  bool Busy() const { return busy_.load(); }
  const std::string& Remote() const { return remote_; }
  // Cancels the request in progress, from any thread.
  void Cancel() { stop_.request_stop(); }
  // Ends the connection from any thread; a blocked write fails at once.
  void Abort();
  void CloseIfIdle() {
    if (!busy_.load()) Abort();
  }

 private:
  class SessionResponder;
  enum class After { kNextRequest, kLinger, kClose };

  // Reading a request (session_read.cpp).
  void DoRead();
  void OnFirstBytes(boost::beast::error_code ec, size_t n);
  void ParseHeader();
  void ReadHeader();
  void OnHeader(boost::beast::error_code ec);
  bool RefuseHeader();
  void ReadBody();
  void ReadBodySome();
  void OnBodySome(boost::beast::error_code ec);
  void ReadLargeSome();
  void OnLargeRead(boost::beast::error_code ec, size_t n);
  void ParseLarge();
  void OnLargeParsed(boost::beast::error_code ec);
  void OnReadError(boost::beast::error_code ec);
  void OnDeadline(ConnectionTimer::Wait wait);

  // Answers written from memory, on the loop (session_write.cpp).
  void SendContinue();
  void SendAnswer(std::string answer, bool keep_alive, int status, After after = After::kNextRequest);
  void WriteAnswerSome();
  void OnAnswerWritten(boost::beast::error_code ec, size_t n);
  void RespondAndClose(int status, std::string_view body, const char* retry_after = nullptr);
  void Linger();
  void DrainSome(std::shared_ptr<std::array<char, 4096>> scratch);

  // Serving a request (session.cpp).
  void OnBody();
  std::shared_ptr<Request> BuildRequest();
  void RunOnLoop(Request& req, const Router::Resolved& resolved);
  void Run(Request& req, const Router::Resolved& resolved);
  SocketResponseWriter SocketWriter(const Request& req);
  void Complete(SocketResponseWriter& w);
  bool LoadBody(Request& req);
  void EndRequest();
  void OnClientGone(const Request& req);
  void OnSendStalled(const Request& req);
  bool StartAsync(const std::shared_ptr<Request>& req, const AsyncHandler& async);
  void Observed(int status, uint64_t bytes);
  void Close();

  tcp::socket socket_;
  std::shared_ptr<boost::asio::io_context> loop_;  // the one the socket is served on
  Server::Impl& srv_;
  ConnectionTimer timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<SpoolBody>> parser_;
  std::stop_source stop_;
  ClientWatch watch_{socket_};
  BodyBudget::Share body_share_;                  // the room the body in memory takes
  std::unique_ptr<common::TempFile> body_spool_;  // the body, when it waits on disk
  std::unique_ptr<boost::asio::steady_timer> linger_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> closed_{false};
  bool first_request_ = true;
  bool keep_alive_ = true;
  bool head_ = false;
  std::string remote_;
  // The answer being written from memory, how much of it went, and what follows.
  std::string answer_;
  size_t answer_sent_ = 0;
  bool answer_keep_alive_ = false;
  int answer_status_ = 0;
  After answer_after_ = After::kNextRequest;
  // The request being read or served, for the log and the observer.
  std::string method_;
  std::string path_;
  int observed_kind_ = 0;
  std::chrono::steady_clock::time_point observed_start_;
};

}  // namespace pelk::http
