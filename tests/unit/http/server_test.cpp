// The server over real sockets: a client that leaves cancels its request, a
// pipelined next request does not, and bodies keep to the size limit and the
// memory budget.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"

namespace pelk::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking client socket.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { Close(); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One response with a Content-Length: its head and its body; "" when the
  // connection ended first.
  std::string Response() {
    while (true) {
      size_t head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t len_at = buf_.find("Content-Length: ");
        size_t len = len_at < head_end ? std::stoul(buf_.substr(len_at + 16)) : 0;
        if (buf_.size() >= head_end + 4 + len) {
          std::string out = buf_.substr(0, head_end + 4 + len);
          buf_.erase(0, out.size());
          return out;
        }
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // Ends the connection with a FIN, or with a reset.
  void Close(bool reset = false) {
    if (fd_ < 0) return;
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// What the /wait handler saw.
struct WaitLog {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  bool cancelled = false;
  Clock::time_point ended;

  void WaitFor(int& counter, int n) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return counter >= n; }));
  }
};

class ServerTest : public testing::Test {
 protected:
  ServerTest() {
    // Waits until its request is cancelled, or the milliseconds of its query pass.
    router_.Handle("/wait", {"GET"}, [this](Request& r, ResponseWriter& w) {
      {
        std::lock_guard lk(log_.mu);
        ++log_.started;
      }
      log_.cv.notify_all();
      auto until = Clock::now() + std::chrono::milliseconds(std::stoi(r.raw_query));
      while (!r.ctx.Cancelled() && Clock::now() < until) std::this_thread::sleep_for(5ms);
      (void)w.Write("waited");
      {
        std::lock_guard lk(log_.mu);
        ++log_.finished;
        log_.cancelled = r.ctx.Cancelled();
        log_.ended = Clock::now();
      }
      log_.cv.notify_all();
    });
    router_.Handle("/quick", {"GET"}, [](Request&, ResponseWriter& w) { (void)w.Write("quick"); });
    router_.Handle("/size", {"POST"},
                   [](Request& r, ResponseWriter& w) { (void)w.Write(std::to_string(r.body.size())); });
  }

  void Start(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>("0", router_, std::move(opts));
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  ~ServerTest() override {
    if (!server_) return;
    EXPECT_TRUE(server_->Shutdown(Context().WithDeadline(Clock::now() + 10s)));
    serving_.join();
  }

  uint16_t Port() const { return server_->Port(); }

  Router router_;
  WaitLog log_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(ServerTest, AClientThatLeavesCancelsItsRequest) {
  Start();
  for (bool reset : {false, true}) {
    int n = log_.finished;
    Client c(Port());
    ASSERT_TRUE(c.Send("GET /wait?5000 HTTP/1.1\r\nHost: x\r\n\r\n"));
    log_.WaitFor(log_.started, n + 1);
    auto left = Clock::now();
    c.Close(reset);
    log_.WaitFor(log_.finished, n + 1);
    EXPECT_TRUE(log_.cancelled) << (reset ? "reset" : "close");
    EXPECT_LT(log_.ended - left, 1s) << (reset ? "reset" : "close");
  }
}

TEST_F(ServerTest, APipelinedRequestIsKeptNotTakenForALeavingClient) {
  Start();
  Client c(Port());
  ASSERT_TRUE(c.Send("GET /wait?300 HTTP/1.1\r\nHost: x\r\n\r\n"));
  log_.WaitFor(log_.started, 1);
  ASSERT_TRUE(c.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\nGET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.Response();
  EXPECT_FALSE(log_.cancelled);
  EXPECT_NE(first.find("\r\n\r\nwaited"), std::string::npos) << first;
  for (int i = 0; i < 2; ++i) {
    std::string next = c.Response();
    EXPECT_NE(next.find("\r\n\r\nquick"), std::string::npos) << next;
  }
}

std::string Post(uint16_t port, size_t size) {
  Client c(port);
  std::string req = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  if (!c.Send(req + std::string(size, 'x'))) return "";
  return c.Response();
}

TEST_F(ServerTest, BodiesWaitOnDiskForRoomInTheBudget) {
  auto budget = std::make_shared<BodyBudget>(64 * 1024);
  ServerOptions opts;
  opts.body_budget = budget;
  opts.body_wait = 200ms;
  Start(opts);

  // Twice 20 KiB fits the budget; 100 KiB never can.
  EXPECT_NE(Post(Port(), 20 * 1024).find("\r\n\r\n20480"), std::string::npos);
  EXPECT_NE(Post(Port(), 100 * 1024).find("HTTP/1.1 413 "), std::string::npos);

  auto held = budget->Empty();
  ASSERT_TRUE(held.Grow(30 * 1024));
  std::string refused = Post(Port(), 20 * 1024);
  EXPECT_NE(refused.find("HTTP/1.1 503 "), std::string::npos) << refused;
  EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos) << refused;

  // Room freed while the request waits lets it through.
  std::thread freer([&] {
    std::this_thread::sleep_for(50ms);
    held.Release();
  });
  EXPECT_NE(Post(Port(), 20 * 1024).find("\r\n\r\n20480"), std::string::npos);
  freer.join();
  EXPECT_EQ(budget->Used(), 0u) << "every body gave its room back";
}

TEST_F(ServerTest, ABodyOverTheLimitIsRefusedAsSoonAsItIsPassed) {
  ServerOptions opts;
  opts.body_limit = 64 * 1024;
  Start(opts);

  // Declared too large: refused before any of the body is sent.
  Client declared(Port());
  ASSERT_TRUE(declared.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
  EXPECT_NE(declared.Response().find("HTTP/1.1 413 "), std::string::npos);

  // Chunked: refused once past the limit, and the client, which goes on
  // sending the rest, still reads the answer instead of a reset.
  Client chunked(Port());
  ASSERT_TRUE(chunked.Send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunk = "2000\r\n" + std::string(0x2000, 'x') + "\r\n";
  bool sent = true;
  for (int i = 0; i < 256 && sent; ++i) sent = chunked.Send(chunk);
  EXPECT_TRUE(sent);
  EXPECT_NE(chunked.Response().find("HTTP/1.1 413 "), std::string::npos);
}

}  // namespace
}  // namespace pelk::http
