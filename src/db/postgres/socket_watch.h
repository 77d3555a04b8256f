// Waiting for a PostgreSQL connection's answer on the server's event loop.
//
// A `SocketWatch` registers a connection's socket with an io_context without
// taking it over: libpq keeps reading and writing it, and the socket stays
// open when the watch goes.  Owned by its `PgConn`; one wait at a time.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace pelk::db::pg {

class SocketWatch {
 public:
  SocketWatch(std::shared_ptr<boost::asio::io_context> io, int fd) : io_(std::move(io)), desc_(*io_, fd) {}
  ~SocketWatch() { desc_.release(); }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  boost::asio::io_context* Io() const { return io_.get(); }
  boost::asio::posix::stream_descriptor& Descriptor() { return desc_; }

 private:
  std::shared_ptr<boost::asio::io_context> io_;  // outlives the registration
  boost::asio::posix::stream_descriptor desc_;
};

}  // namespace pelk::db::pg
