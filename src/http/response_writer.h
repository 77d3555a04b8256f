// The socket-backed ResponseWriter (internal to the http package).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>

#include <boost/asio/ip/tcp.hpp>

#include "http/request.h"

namespace pelk::http {

// Buffers a small body to send it with Content-Length; past 4 KiB, or on
// Flush, switches to chunked transfer and writes 64 KiB chunks synchronously.
// Flushes after the first one are coalesced: bytes go out when 64 KiB are
// buffered or 20 ms have passed since the last send, so a streamed export
// does not cost one system call per row while a slow producer's rows still
// reach the client promptly.
//
// Built on a string instead of a socket, it writes the response there: the
// server sends it later without waiting on the client.
//
// On a socket, a write waits for the client to take the bytes, but never
// longer than `send_timeout` without progress: then `on_stall` is called
// (once) and the write fails.  Once `client_gone` is set, or a write to the
// socket failed, nothing more is written, and writes fail with an error of
// kind kCanceled: a client that left or stalled cancelled its request.
class SocketResponseWriter final : public ResponseWriter {
 public:
  SocketResponseWriter(boost::asio::ip::tcp::socket& socket, bool keep_alive, bool head,
                       const std::atomic<bool>* client_gone = nullptr,
                       std::chrono::milliseconds send_timeout = std::chrono::seconds(60),
                       std::function<void()> on_stall = nullptr)
      : socket_(&socket), client_gone_(client_gone), send_timeout_(send_timeout), on_stall_(std::move(on_stall)),
        keep_alive_(keep_alive), head_(head) {}
  SocketResponseWriter(std::string& out, bool keep_alive, bool head)
      : out_(&out), keep_alive_(keep_alive), head_(head) {}

  Headers& Header() override;
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Started() const override { return started_; }
  int StatusCode() const override { return status_ == 0 ? 200 : status_; }
  // The first write fixes the status (200 when none was set) and the
  // headers: later changes to either have no effect.
  Status Write(std::string_view data) override;
  Status Flush() override;

  // Sends whatever is left and ends the response.  Returns false when the
  // connection can't be reused.
  bool Finish();
  bool keep_alive() const { return keep_alive_ && !failed_; }
  // Bytes written to the socket so far, headers included.
  uint64_t BytesSent() const { return sent_; }

 private:
  bool closed();
  bool BodyAllowed() const;
  std::string HeaderBlock(bool chunked, size_t content_length);
  Status Send(std::string_view a, std::string_view b = {}, std::string_view c = {});
  Status SendToSocket(std::array<std::string_view, 3> parts);
  Status StartChunked();
  Status WriteChunk();
  void Commit();

  boost::asio::ip::tcp::socket* socket_ = nullptr;
  std::string* out_ = nullptr;
  const std::atomic<bool>* client_gone_ = nullptr;
  std::chrono::milliseconds send_timeout_{60000};
  std::function<void()> on_stall_;
  Headers headers_;  // fixed by the first write
  Headers late_;     // what Header() hands out after that
  bool late_taken_ = false;
  bool committed_ = false;
  std::chrono::steady_clock::time_point last_send_{};
  std::string buf_;
  uint64_t sent_ = 0;
  int status_ = 0;
  bool started_ = false;
  bool failed_ = false;
  bool keep_alive_;
  bool head_;
};

// The Date header value for now (IMF-fixdate).
const std::string& HttpDate();

}  // namespace pelk::http
