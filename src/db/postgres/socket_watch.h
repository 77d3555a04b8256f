// Waiting for a PostgreSQL connection's answer on the server's event loop.
//
// A `SocketWatch` registers a connection's socket with an io_context without
// taking it over: libpq keeps reading and writing it, and the socket stays
// open when the watch goes.  Owned by its `PgConn`; one wait at a time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace pelk::db::pg {

class SocketWatch {
 public:
  SocketWatch(boost::asio::io_context& io, int fd) : io_(&io), desc_(io, fd) {}
  ~SocketWatch() { desc_.release(); }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  boost::asio::io_context* Io() const { return io_; }
  boost::asio::posix::stream_descriptor& Descriptor() { return desc_; }

 private:
  boost::asio::io_context* io_;
  boost::asio::posix::stream_descriptor desc_;
};

}  // namespace pelk::db::pg
