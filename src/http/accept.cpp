// Accepting connections, on the first loop.  Past `max_connections`, or when
// the process has no descriptor left, accepting pauses instead of retrying at
// once; each pause ends by taking what waits in the listen queue and closing
// it with a short 503, so that no client waits on a connection nobody will
// serve, and is logged at most once a second.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "http/session.h"
#include "logger/logger.h"

namespace pelk::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How long accepting pauses while nothing more can be served.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Sent, if the socket takes it at once, to a connection refused on accept.
constexpr std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
    "Connection: close\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

void refuse(int fd) {
  (void)::send(fd, kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

void RateLimitedNote::Happened(uint64_t times) {
  pending_ += times;
  auto now = std::chrono::steady_clock::now();
  if (pending_ == 0 || now - last_ < std::chrono::seconds(1)) return;
  logger::Warn(message_, {{"refused", std::to_string(pending_)}});
  last_ = now;
  pending_ = 0;
}

void Server::Impl::DoAccept() {
  if (closing_.load() || !acceptor_.is_open()) return;
  if (opts_.max_connections > 0 && live_.load() >= opts_.max_connections) {
    at_limit_.Happened(RefuseWaiting(false));
    return PauseAccepting();
  }
  std::shared_ptr<asio::io_context> loop = NextLoop();
  acceptor_.async_accept(*loop, [this, loop](const boost::system::error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), loop);
  });
}

void Server::Impl::OnAccept(const boost::system::error_code& ec, tcp::socket socket,
                            const std::shared_ptr<asio::io_context>& loop) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (outOfDescriptors(ec)) {
    // The connection that could not be taken counts even when the reserve
    // could not take it either.
    no_descriptors_.Happened(std::max<size_t>(RefuseWaiting(true), 1));
    return PauseAccepting();
  }
  if (ec) {
    // The client gave up before it was taken (ECONNABORTED and the like).
    logger::Debug("http: accept error", {{"error", ec.message()}});
  } else {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto s = std::make_shared<Session>(std::move(socket), loop, *this);
    Register(s);
    s->Start();
  }
  DoAccept();
}

void Server::Impl::PauseAccepting() {
  accept_pause_.expires_after(kAcceptPause);
  accept_pause_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) DoAccept();
  });
}

// Takes every connection waiting in the listen queue and closes it; returns
// how many.  Out of descriptors, the one held in reserve is given up for a
// moment to take each.
size_t Server::Impl::RefuseWaiting(bool out_of_descriptors) {
  size_t refused = 0;
  const int listener = acceptor_.native_handle();
  for (;;) {
    if (out_of_descriptors) {
      if (reserve_fd_ < 0) break;
      ::close(reserve_fd_);
      reserve_fd_ = -1;
    }
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      refuse(fd);
      ++refused;
    }
    if (out_of_descriptors) reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
  }
  return refused;
}

}  // namespace pelk::http
