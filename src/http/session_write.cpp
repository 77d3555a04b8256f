// Answers written from memory on the connection's loop: "100 Continue",
// the answers of routes that answer at once and of asynchronous handlers,
// and the refusals sent before a close.  The loop never waits for a client:
// every write is asynchronous, under the send deadline, which moves on with
// every byte the client takes.
#include <boost/asio/write.hpp>

#include "http/session.h"
#include "logger/logger.h"

namespace pelk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Wait = ConnectionTimer::Wait;
using Clock = ConnectionTimer::Clock;

namespace {

// How long a refused request's remaining bytes are read and dropped before
// the connection closes, so that its client reads the answer, not a reset.
constexpr auto kLinger = std::chrono::seconds(5);
// An answer buffer larger than this is given back after it is sent.
constexpr size_t kKeptAnswerCapacity = 64 * 1024;

}  // namespace

void Session::SendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  timer_.Set(Wait::kSend, ConnectionTimer::Now() + srv_.opts_.send_timeout);
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) return self->Close();
                      self->ReadBody();
                    });
}

// Sends an answer built in memory, then goes on as `after` says.  Nothing
// is sent to a client that left.
void Session::SendAnswer(std::string answer, bool keep_alive, int status, After after) {
  EndRequest();
  if (watch_.Gone()) {
    Observed(status, 0);
    return Close();
  }
  answer_ = std::move(answer);
  answer_sent_ = 0;
  answer_keep_alive_ = keep_alive;
  answer_status_ = status;
  answer_after_ = after;
  timer_.Set(Wait::kSend, ConnectionTimer::Now() + srv_.opts_.send_timeout);
  WriteAnswerSome();
}

void Session::WriteAnswerSome() {
  socket_.async_write_some(
      asio::buffer(answer_.data() + answer_sent_, answer_.size() - answer_sent_),
      [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnAnswerWritten(ec, n); });
}

void Session::OnAnswerWritten(beast::error_code ec, size_t n) {
  answer_sent_ += n;
  if (!ec && answer_sent_ < answer_.size()) {
    timer_.Set(Wait::kSend, ConnectionTimer::Now() + srv_.opts_.send_timeout);
    return WriteAnswerSome();
  }
  if (answer_after_ != After::kLinger) Observed(answer_status_, answer_sent_);
  answer_.clear();
  if (answer_.capacity() > kKeptAnswerCapacity) answer_.shrink_to_fit();
  if (ec || answer_after_ == After::kClose || !answer_keep_alive_) {
    if (!ec && answer_after_ == After::kLinger) return Linger();
    return Close();
  }
  DoRead();
}

// Answers a request that cannot be read to its end, then lingers.
void Session::RespondAndClose(int status, std::string_view body, const char* retry_after) {
  std::string out;
  SocketResponseWriter w(out, false, false);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  if (retry_after != nullptr) w.Header().Set("Retry-After", retry_after);
  w.WriteHeader(status);
  (void)w.Write(body);
  w.Finish();
  SendAnswer(std::move(out), false, status, After::kLinger);
}

// The client may still be sending what was refused: closing now would
// answer it with a reset that can destroy the answer before it is read.
// So the sending side is shut and whatever comes is dropped, until the
// client closes or a deadline passes.
void Session::Linger() {
  timer_.Clear();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  linger_ = std::make_unique<asio::steady_timer>(*loop_, kLinger);
  linger_->async_wait([self = shared_from_this()](beast::error_code) { self->Close(); });
  DrainSome(std::make_shared<std::array<char, 4096>>());
}

void Session::DrainSome(std::shared_ptr<std::array<char, 4096>> scratch) {
  socket_.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](beast::error_code ec, size_t) {
    if (!ec) return self->DrainSome(scratch);
    self->linger_->cancel();
    self->Close();
  });
}

}  // namespace pelk::http
