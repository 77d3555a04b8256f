/*
 * Implements the response writer over a socket or over an output string. Write collects body bytes
 * in buf_, and the first write commits the status and headers. A body that stays under kSmallBody
 * until Finish goes out in one send with Content-Length. Crossing that size, or calling Flush,
 * starts chunked transfer through StartChunked, after which WriteChunk sends buf_ as chunks. Every
 * byte leaves through Send, which either appends to the string or hands up to three pieces to
 * SendToSocket. A failed send sets failed_, so every later call fails with kind kCanceled.
 */
#include "http/response_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "common/coarse_clock.h"

namespace pelk::http {
namespace {

// Only when writing to a socket: a buffered body of 4096 bytes still waits for Finish, while one
// of 4097 bytes switches to chunked.
constexpr size_t kSmallBody = 4096;
constexpr size_t kChunk = 64 * 1024;
constexpr auto kFlushInterval = std::chrono::milliseconds(20);

// Text unless the first bytes hold control characters that text never has.
const char* SniffContentType(std::string_view body) {
  // Only the first 512 bytes are examined; a shorter body is examined whole.
  std::string_view head = body.substr(0, 512);
  for (char ch : head) {
    auto c = static_cast<unsigned char>(ch);
    // A single other byte below 0x20, such as a NUL, makes the body binary.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

Error closedError(std::string text) { return Error(std::move(text), ErrorKind::kCanceled); }

}  // namespace

// Formats the date at most once per second per thread; being thread_local, the cache is shared by
// no two writers running at once, so it needs no lock.
const std::string& HttpDate() {
  thread_local time_t cached_sec = 0;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cached_sec) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_sec = now;
  }
  return cached;
}

bool SocketResponseWriter::BodyAllowed() const {
  int s = StatusCode();
  return !head_ && s != 204 && s != 304 && !(s >= 100 && s < 200);
}

Headers& SocketResponseWriter::Header() {
  if (!committed_) return headers_;
  // The headers went out with the first write; late changes land in a copy
  // taken once, and have no effect.
  if (!late_taken_) {
    late_ = headers_;
    late_taken_ = true;
  }
  return late_;
}

// Setting status_ here also makes any later WriteHeader a no-op, since it only sets a zero status.
void SocketResponseWriter::Commit() {
  if (committed_) return;
  committed_ = true;
  if (status_ == 0) status_ = 200;
}

std::string SocketResponseWriter::HeaderBlock(bool chunked, size_t content_length) {
  Commit();
  int status = StatusCode();
  std::string out;
  out.reserve(256);
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  // Sniffs from buf_, so HeaderBlock must run before buf_ is cleared; on a chunked response only
  // the first buffered bytes are seen.
  if (BodyAllowed() && !headers_.Has("Content-Type") && !buf_.empty()) {
    headers_.Set("Content-Type", SniffContentType(buf_));
  }
  // Written by the writer itself, whatever the handler set.
  static constexpr std::string_view kOwn[] = {"Content-Length", "Transfer-Encoding", "Connection", "Date"};
  for (const auto& [name, values] : headers_.All()) {
    if (std::find(std::begin(kOwn), std::end(kOwn), name) != std::end(kOwn)) continue;
    for (const auto& v : values) {
      out += name;
      out += ": ";
      // A header value can't carry a line break; anything after it is dropped.
      out.append(v.begin(), std::find_if(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }));
      out += "\r\n";
    }
  }
  out += "Date: ";
  out += HttpDate();
  out += "\r\n";
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!(status >= 100 && status < 200) && status != 204 && status != 304) {
    out += "Content-Length: ";
    out += std::to_string(content_length);
    out += "\r\n";
  }
  if (!keep_alive_) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// client_gone_ is folded into failed_, so once the client is seen gone the writer stays closed.
bool SocketResponseWriter::closed() {
  if (client_gone_ != nullptr && client_gone_->load(std::memory_order_relaxed)) failed_ = true;
  return failed_;
}

Status SocketResponseWriter::Send(std::string_view a, std::string_view b, std::string_view c) {
  if (closed()) return Fail(closedError("http: connection has been closed"));
  if (out_ != nullptr) {
    out_->append(a).append(b).append(c);
    return Ok();
  }
  Status s = SendToSocket({a, b, c});
  // Stamped even when the send failed; Flush uses it to coalesce chunks.
  last_send_ = common::CoarseNow();
  if (!s) failed_ = true;
  return s;
}

// Writes without blocking and waits for room between writes, each wait
// under the send deadline, so that a client that takes nothing holds the
// handler's thread for one deadline at most.
Status SocketResponseWriter::SendToSocket(std::array<std::string_view, 3> parts) {
  const int fd = socket_->native_handle();
  size_t first = 0;
  while (true) {
    while (first < parts.size() && parts[first].empty()) ++first;
    if (first == parts.size()) return Ok();
    iovec iov[3];
    msghdr msg{};
    msg.msg_iov = iov;
    for (size_t i = first; i < parts.size(); ++i) {
      iov[msg.msg_iovlen++] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
    }
    // MSG_NOSIGNAL makes a vanished peer return an error instead of raising SIGPIPE; MSG_DONTWAIT
    // keeps each call from blocking.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent_ += static_cast<uint64_t>(n);
      // Drops what was sent from the front: parts of 100, 50 and 10 bytes with n = 120 leave 0, 30
      // and 10.
      for (size_t i = first; i < parts.size() && n > 0; ++i) {
        size_t taken = std::min(parts[i].size(), static_cast<size_t>(n));
        parts[i].remove_prefix(taken);
        n -= static_cast<ssize_t>(taken);
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(closedError(fmt::format("write response: {}", std::strerror(errno))));
    }
    pollfd p{fd, POLLOUT, 0};
    // Any readiness, or an interrupted poll, goes back to sendmsg; only a wait with no room at all
    // ends the write.
    int ready = ::poll(&p, 1, static_cast<int>(send_timeout_.count()));
    if (ready < 0 && errno != EINTR) return Fail(closedError(fmt::format("write response: {}", std::strerror(errno))));
    if (ready == 0) {
      // std::exchange clears on_stall_ first, so it runs at most once.
      if (on_stall_) std::exchange(on_stall_, nullptr)();
      return Fail(closedError(fmt::format("write response: the client took nothing for {} ms", send_timeout_.count())));
    }
  }
}

Status SocketResponseWriter::StartChunked() {
  started_ = true;
  if (!BodyAllowed()) {
    buf_.clear();
    return Send(HeaderBlock(false, 0));
  }
  std::string head = HeaderBlock(true, 0);
  if (buf_.empty()) return Send(head);
  // The chunk size is hex: 5000 buffered bytes give "1388\r\n", sent with the headers in one call.
  std::string size = fmt::format("{:x}\r\n", buf_.size());
  head += size;
  auto s = Send(head, buf_, "\r\n");
  buf_.clear();
  return s;
}

Status SocketResponseWriter::WriteChunk() {
  // Nothing is sent for an empty buffer, because an empty chunk would end the chunked body.
  if (buf_.empty() || !BodyAllowed()) {
    buf_.clear();
    return Ok();
  }
  std::string size = fmt::format("{:x}\r\n", buf_.size());
  auto s = Send(size, buf_, "\r\n");
  buf_.clear();
  return s;
}

Status SocketResponseWriter::Write(std::string_view data) {
  if (closed()) return Fail(closedError("http: connection has been closed"));
  Commit();
  if (!BodyAllowed()) return Ok();
  buf_.append(data);
  if (!started_) {
    // In memory the whole body waits for Finish and goes with Content-Length.
    if (out_ == nullptr && buf_.size() > kSmallBody) return StartChunked();
    return Ok();
  }
  if (buf_.size() >= kChunk) return WriteChunk();
  return Ok();
}

Status SocketResponseWriter::Flush() {
  if (closed()) return Fail(closedError("http: connection has been closed"));
  if (!started_) return StartChunked();
  // Coalescing: with 1 KiB buffered and 5 ms since the last send, Flush returns without sending.
  if (buf_.size() < kChunk && common::CoarseNow() - last_send_ < kFlushInterval) return Ok();
  return WriteChunk();
}

bool SocketResponseWriter::Finish() {
  if (!started_) {
    started_ = true;
    if (!BodyAllowed()) buf_.clear();
    (void)Send(HeaderBlock(false, buf_.size()), buf_);
    buf_.clear();
    return keep_alive();
  }
  if (BodyAllowed()) {
    if (!buf_.empty()) {
      std::string size = fmt::format("{:x}\r\n", buf_.size());
      (void)Send(size, buf_, "\r\n0\r\n\r\n");
      buf_.clear();
    } else {
      (void)Send("0\r\n\r\n");
    }
  }
  return keep_alive();
}

}  // namespace pelk::http
