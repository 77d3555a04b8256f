/*
 * Watches a connection's socket while a handler runs, with one mutex shared by Start, Stop and the
 * wait's completion. Each Start bumps the epoch and arms a read wait. When the socket is readable,
 * onReadable reads without blocking and rearms if nothing is there. It keeps any bytes it got for
 * Stop, and on end of stream or error it marks the client gone.
 */
#include "http/client_watch.h"

#include <cerrno>

#include <sys/socket.h>

#include <boost/asio/error.hpp>

namespace pelk::http {

void ClientWatch::Start(std::shared_ptr<void> owner, std::function<void()> on_gone) {
  std::lock_guard lk(mu_);
  watching_ = true;
  ++epoch_;
  gone_ = false;
  early_.clear();
  on_gone_ = std::move(on_gone);
  arm(std::move(owner));
}

void ClientWatch::arm(std::shared_ptr<void> owner) {
  socket_.async_wait(
      boost::asio::socket_base::wait_read,
      [this, owner, epoch = epoch_](const boost::system::error_code& ec) { onReadable(owner, epoch, ec); });
}

std::string ClientWatch::Stop() {
  std::lock_guard lk(mu_);
  if (watching_) {
    watching_ = false;
    // Under the lock, so that no wait is armed after it.
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  on_gone_ = nullptr;
  return std::move(early_);
}

void ClientWatch::onReadable(const std::shared_ptr<void>& owner, uint64_t epoch, const boost::system::error_code& ec) {
  std::function<void()> gone;
  {
    std::lock_guard lk(mu_);
    // A wait armed by an earlier Start carries an older epoch, so its late completion is dropped.
    if (!watching_ || epoch != epoch_ || ec == boost::asio::error::operation_aborted) return;
    char buf[4096];
    // Stays -1 when the wait itself reported an error, so that case counts as the client gone.
    ssize_t n = -1;
    if (!ec) {
      do {
        n = ::recv(socket_.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(owner);
        return;
      }
    }
    watching_ = false;
    if (n > 0) {
      early_.append(buf, static_cast<size_t>(n));
      return;
    }
    // An end of stream (0), or an error on the socket.
    gone_ = true;
    gone = std::move(on_gone_);
  }
  // Runs after the lock is released, so on_gone may call Stop, which takes the same mutex.
  if (gone) gone();
}

}  // namespace pelk::http
