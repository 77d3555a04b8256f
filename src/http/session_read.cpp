// Reading a request: the idle wait for its first byte, its header and its
// body, each under its deadline.  Everything here runs on the connection's
// loop, except the parsing of a large body (on a spooler) and DoRead, which a
// worker calls once it has answered.
#include <boost/asio/post.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/framing.h"
#include "http/session.h"
#include "logger/logger.h"

namespace pelk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Wait = ConnectionTimer::Wait;
using Clock = ConnectionTimer::Clock;

namespace {

// The room a connection's read buffer gets while a large body is read.
constexpr size_t kBodyReadSize = 64 * 1024;
// The largest body parsed on the loop; larger ones, and chunked ones, may go
// to a spool file and are parsed on a spooler.
constexpr uint64_t kLoopBodyLimit = 1 << 20;
// What a request refused for want of room for its body is told to wait.
constexpr const char* kBodyRetryAfter = "5";

}  // namespace

// A new request.  On a fresh connection, or when the client already sent
// the next request, the header deadline runs; otherwise the connection is
// idle until a byte arrives, under the idle deadline.
void Session::DoRead() {
  if (srv_.closing_.load()) return Close();
  busy_ = false;
  if (buffer_.capacity() > kBodyReadSize / 2) buffer_.shrink_to_fit();
  parser_.emplace();
  parser_->header_limit(srv_.opts_.header_limit);
  parser_->body_limit(srv_.opts_.body_limit);
  parser_->get().body().SetBudget(*srv_.budget_);
  const Clock::time_point now = ConnectionTimer::Now();
  if (first_request_ || buffer_.size() > 0) {
    first_request_ = false;
    timer_.Set(Wait::kHeader, now + srv_.opts_.header_timeout);
    return ParseHeader();
  }
  timer_.Set(Wait::kIdle, now + srv_.opts_.idle_timeout);
  socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kBodyReadSize)),
                          [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnFirstBytes(ec, n); });
}

void Session::OnFirstBytes(beast::error_code ec, size_t n) {
  if (ec) return OnReadError(ec);
  buffer_.commit(n);
  timer_.Set(Wait::kHeader, ConnectionTimer::Now() + srv_.opts_.header_timeout);
  ParseHeader();
}

// Parses what is buffered at once (most often the whole header), and reads
// on only when the header is not all there.
void Session::ParseHeader() {
  if (buffer_.size() == 0) return ReadHeader();
  beast::error_code ec;
  size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  if (ec == beast::http::error::need_more) return ReadHeader();
  if (!ec && !parser_->is_header_done()) return ReadHeader();
  OnHeader(ec);
}

void Session::ReadHeader() {
  beast::http::async_read_header(socket_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(beast::error_code ec) {
  if (ec) return OnReadError(ec);
  auto& msg = parser_->get();
  method_ = std::string(msg.method_string());
  std::string_view target(msg.target().data(), msg.target().size());
  path_ = std::string(target.substr(0, target.find('?')));
  if (RefuseHeader()) return;
  if (parser_->is_done()) return OnBody();
  if (beast::iequals(msg[beast::http::field::expect], "100-continue")) return SendContinue();
  ReadBody();
}

// Refuses a header with too many fields, or whose framing leaves where the
// body ends open to two readings; true when it did.
bool Session::RefuseHeader() {
  auto& msg = parser_->get();
  size_t fields = 0;
  size_t content_lengths = 0;
  std::vector<std::string_view> transfer_encodings;
  for (const auto& field : msg) {
    ++fields;
    if (field.name() == beast::http::field::transfer_encoding) {
      transfer_encodings.emplace_back(field.value().data(), field.value().size());
    } else if (field.name() == beast::http::field::content_length) {
      ++content_lengths;
    }
  }
  if (fields > srv_.opts_.header_fields) {
    logger::Info("http: malformed request", {{"remote", remote_}, {"error", "too many header fields"}});
    RespondAndClose(431, "431 Request Header Fields Too Large");
    return true;
  }
  FramingVerdict framing = CheckFraming(msg.version(), transfer_encodings, content_lengths, parser_->chunked());
  if (framing.status == 0) return false;
  logger::Info("http: malformed request", {{"remote", remote_}, {"error", framing.reason}});
  RespondAndClose(framing.status, framing.status == 501 ? "501 Not Implemented" : "400 Bad Request");
  return true;
}

// The body deadline is an idle one: it moves on with every byte that comes.
void Session::ReadBody() {
  timer_.Set(Wait::kBody, ConnectionTimer::Now() + srv_.opts_.body_timeout);
  auto length = parser_->content_length();
  if (!parser_->chunked() && length && *length <= kLoopBodyLimit) return ReadBodySome();
  if (buffer_.size() > 0) return ParseLarge();
  ReadLargeSome();
}

void Session::ReadBodySome() {
  beast::http::async_read_some(socket_, buffer_, *parser_,
                               [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBodySome(ec); });
}

void Session::OnBodySome(beast::error_code ec) {
  if (ec) return OnReadError(ec);
  if (parser_->is_done()) return OnBody();
  timer_.Set(Wait::kBody, ConnectionTimer::Now() + srv_.opts_.body_timeout);
  ReadBodySome();
}

// A large body: read on the loop, parsed on a spooler.
void Session::ReadLargeSome() {
  socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kBodyReadSize)),
                          [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnLargeRead(ec, n); });
}

void Session::OnLargeRead(beast::error_code ec, size_t n) {
  if (ec == asio::error::eof) ec = beast::http::error::partial_message;
  if (ec) return OnReadError(ec);
  buffer_.commit(n);
  ParseLarge();
}

// While the spooler parses, the loop does not touch the buffer or the
// parser, and the client is not waited for.
void Session::ParseLarge() {
  timer_.Clear();
  asio::post(srv_.spoolers_, [self = shared_from_this()] {
    beast::error_code ec;
    while (self->buffer_.size() > 0 && !self->parser_->is_done()) {
      size_t used = self->parser_->put(self->buffer_.data(), ec);
      self->buffer_.consume(used);
      if (ec || used == 0) break;
    }
    if (ec == beast::http::error::need_more) ec = {};
    asio::post(*self->loop_, [self, ec] { self->OnLargeParsed(ec); });
  });
}

void Session::OnLargeParsed(beast::error_code ec) {
  if (ec) return OnReadError(ec);
  if (parser_->is_done()) return OnBody();
  timer_.Set(Wait::kBody, ConnectionTimer::Now() + srv_.opts_.body_timeout);
  ReadLargeSome();
}

void Session::OnReadError(beast::error_code ec) {
  timer_.Clear();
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

// A deadline passed while the client kept the connection waiting: the
// connection ends.  An idle keep-alive connection ending is routine.
void Session::OnDeadline(Wait wait) {
  switch (wait) {
    case Wait::kIdle: logger::Debug("http: idle connection closed", {{"remote", remote_}}); break;
    case Wait::kHeader: logger::Info("http: request header deadline passed", {{"remote", remote_}}); break;
    case Wait::kBody:
      logger::Info("http: request body deadline passed", {{"method", method_}, {"path", path_}, {"remote", remote_}});
      break;
    case Wait::kSend:
      logger::Info("http: send deadline passed", {{"method", method_}, {"path", path_}, {"remote", remote_}});
      break;
    case Wait::kNone: return;
  }
  Close();
}

}  // namespace pelk::http
