// The server over real sockets: a client that leaves cancels its request, a
// pipelined next request does not, bodies keep to the size limit and the
// memory budget, every wait on a client ends at its deadline, framing that
// could be read two ways is refused, and connections keep to their limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"

namespace pelk::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A receive buffer small enough that a client that stops reading stops the
// server's writes soon.
constexpr int kSmallBuffer = 4096;

// A blocking client socket.
class Client {
 public:
  // `receive_buffer`: set before connecting, so that the window the server
  // sees stays that small (0: the system's).
  explicit Client(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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
  // Sends without waiting for room; false once the socket takes no more.
  bool SendSome(std::string_view data) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(data.size());
  }
  // How long until the server ends the connection (reading and dropping
  // what comes); -1s when it did not within 10 seconds.
  Clock::duration UntilClosed() {
    auto t0 = Clock::now();
    char tmp[65536];
    while (true) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Clock::now() - t0;
      if (n < 0 && errno != EINTR) return -1s;
    }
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
    // Answered on the loop, as the router's own answers and /status are.
    router_.Handle("/loop", {"GET"}, [](Request&, ResponseWriter& w) { (void)w.Write("loop"); }, false);
    router_.Handle("/loopbig", {"GET"}, [](Request&, ResponseWriter& w) { (void)w.Write(std::string(8 << 20, 'x')); },
                   false);
    // Streams until a write fails, as an export to a client does.
    router_.Handle("/stream", {"GET"}, [this](Request& r, ResponseWriter& w) {
      {
        std::lock_guard lk(log_.mu);
        ++log_.started;
      }
      log_.cv.notify_all();
      const std::string chunk(64 * 1024, 'x');
      while (w.Write(chunk) && w.Flush()) {
      }
      // The cancel comes from another thread, soon after the write failed.
      auto until = Clock::now() + 2s;
      while (!r.ctx.Cancelled() && Clock::now() < until) std::this_thread::sleep_for(5ms);
      {
        std::lock_guard lk(log_.mu);
        ++log_.finished;
        log_.cancelled = r.ctx.Cancelled();
        log_.ended = Clock::now();
      }
      log_.cv.notify_all();
    });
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

ServerOptions ShortDeadlines() {
  ServerOptions opts;
  opts.io_threads = 1;
  opts.header_timeout = 400ms;
  opts.body_timeout = 400ms;
  opts.send_timeout = 400ms;
  opts.idle_timeout = 800ms;
  return opts;
}

TEST_F(ServerTest, EveryWaitOnAClientEndsAtItsDeadline) {
  Start(ShortDeadlines());
  struct Case {
    const char* name;
    std::string sent;
    bool answered;  // the client reads an answer first
    Clock::duration deadline;
  };
  const Case cases[] = {
      {"half a header", "GET /quick HTTP/1.1\r\nHost: x\r\nX-A: ", false, 400ms},
      {"nothing at all", "", false, 400ms},
      {"a stalled body", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false, 400ms},
      {"a stalled chunked body", "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false,
       400ms},
      {"an idle keep-alive connection", "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n", true, 800ms},
  };
  for (const Case& k : cases) {
    Client c(Port());
    ASSERT_TRUE(c.Send(k.sent)) << k.name;
    if (k.answered) {
      EXPECT_NE(c.Response().find("quick"), std::string::npos) << k.name;
    }
    Clock::duration closed = c.UntilClosed();
    EXPECT_GE(closed, k.deadline - 100ms) << k.name;
    EXPECT_LT(closed, k.deadline + 2s) << k.name;
  }

  // A body that keeps coming, however slowly, is not cut off.
  Client slow(Port());
  ASSERT_TRUE(slow.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n"));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(slow.Send("x"));
  }
  EXPECT_NE(slow.Response().find("\r\n\r\n6"), std::string::npos);
}

TEST_F(ServerTest, AClientThatTakesNothingIsCutOffAndItsRequestCancelled) {
  Start(ShortDeadlines());
  // A handler on a worker: its writes fail once the client took nothing for
  // the send deadline, and its request is cancelled.
  Client streamed(Port(), kSmallBuffer);
  ASSERT_TRUE(streamed.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  log_.WaitFor(log_.finished, 1);
  EXPECT_TRUE(log_.cancelled);

  // An answer written by the loop: the connection ends, and meanwhile the
  // loop serves everyone else.
  Client stuck(Port(), kSmallBuffer);
  ASSERT_TRUE(stuck.Send("GET /loopbig HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  auto t0 = Clock::now();
  Client other(Port());
  ASSERT_TRUE(other.Send("GET /loop HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(other.Response().find("\r\n\r\nloop"), std::string::npos);
  EXPECT_LT(Clock::now() - t0, 300ms) << "the loop waited for the stuck client";
  std::this_thread::sleep_for(1s);
  EXPECT_GE(stuck.UntilClosed(), 0s) << "the stuck connection was closed";
}

TEST_F(ServerTest, ClientsThatPipelineAndNeverReadStallOnlyThemselves) {
  ServerOptions opts = ShortDeadlines();
  opts.send_timeout = 30s;
  Start(opts);
  // One more such client than there are loops.
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += "GET /loop HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Client>> hogs;
  for (int h = 0; h < 2; ++h) {
    hogs.push_back(std::make_unique<Client>(Port(), kSmallBuffer));
    bool stalled = false;
    for (int i = 0; i < 500 && !stalled; ++i) {
      stalled = !hogs.back()->SendSome(burst);
      if (stalled) {
        // Perhaps the server is still busy answering: give it a moment.
        std::this_thread::sleep_for(50ms);
        stalled = !hogs.back()->SendSome(burst);
      }
    }
    ASSERT_TRUE(stalled) << "the server took every request: it was never kept waiting";
  }
  std::this_thread::sleep_for(200ms);
  for (const char* path : {"/loop", "/quick"}) {
    auto t0 = Clock::now();
    Client c(Port());
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.Response().find("HTTP/1.1 200 "), std::string::npos) << path;
    EXPECT_LT(Clock::now() - t0, 500ms) << path;
  }
}

TEST_F(ServerTest, StalledBodiesHoldNoWorker) {
  ServerOptions opts;
  opts.workers = 2;
  Start(opts);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<Client>(Port()));
    ASSERT_TRUE(stalled.back()->Send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab"));
    stalled.push_back(std::make_unique<Client>(Port()));
    ASSERT_TRUE(stalled.back()->Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\nab"));
  }
  std::this_thread::sleep_for(200ms);
  auto t0 = Clock::now();
  Client c(Port());
  ASSERT_TRUE(c.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.Response().find("\r\n\r\nquick"), std::string::npos);
  EXPECT_LT(Clock::now() - t0, 500ms);
}

TEST_F(ServerTest, TheBudgetIsChargedForBytesThatArrivedNotForDeclaredOnes) {
  auto budget = std::make_shared<BodyBudget>(4 << 20);
  ServerOptions opts;
  opts.body_budget = budget;
  Start(opts);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Client>(Port()));
    ASSERT_TRUE(idle.back()->Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(budget->Used(), 0u);
  EXPECT_NE(Post(Port(), 20 * 1024).find("\r\n\r\n20480"), std::string::npos);
}

// Raw request -> the status of the one answer, and what the connection gave
// after it (nothing: it closed).
TEST_F(ServerTest, FramingThatCouldBeReadTwoWaysIsRefused) {
  Start();
  const std::string smuggled = "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = std::to_string(smuggled.size());
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"a coding that is not chunked", "Transfer-Encoding: gzip\r\n", "400"},
      {"chunked, then another coding", "Transfer-Encoding: chunked, gzip\r\n", "400"},
      {"a coding and a length", "Transfer-Encoding: gzip\r\nContent-Length: " + body + "\r\n", "400"},
      {"chunked and a length", "Content-Length: " + body + "\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"two lengths that differ", "Content-Length: " + body + "\r\nContent-Length: 3\r\n", "400"},
      {"a coding the server does not undo", "Transfer-Encoding: gzip, chunked\r\n", "501"},
  };
  for (const Case& k : cases) {
    Client c(Port());
    ASSERT_TRUE(c.Send("POST /size HTTP/1.1\r\nHost: x\r\n" + k.head + "\r\n" + smuggled));
    std::string answer = c.Response();
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + k.status) << k.name << ": " << answer;
    EXPECT_EQ(c.Response(), "") << k.name << ": the body was read as a request";
  }
  Client ok(Port());
  ASSERT_TRUE(ok.Send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_NE(ok.Response().find("\r\n\r\n3"), std::string::npos);
}

TEST_F(ServerTest, HeadersKeepToTheirLimits) {
  ServerOptions opts;
  opts.header_fields = 4;
  opts.header_limit = 1024;
  Start(opts);
  const std::pair<std::string, const char*> cases[] = {
      {"X-A: 1\r\nX-B: 2\r\nX-C: 3\r\n", "200"},
      {"X-A: 1\r\nX-B: 2\r\nX-C: 3\r\nX-D: 4\r\n", "431"},
      {"X-A: " + std::string(2000, 'a') + "\r\n", "431"},
  };
  for (const auto& [fields, status] : cases) {
    Client c(Port());
    ASSERT_TRUE(c.Send("GET /quick HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"));
    EXPECT_EQ(c.Response().substr(0, 12), std::string("HTTP/1.1 ") + status) << fields.size();
  }
}

TEST_F(ServerTest, PastTheConnectionLimitClientsAreRefusedUntilOneLeaves) {
  ServerOptions opts;
  opts.max_connections = 2;
  Start(opts);
  auto a = std::make_unique<Client>(Port());
  Client b(Port());
  ASSERT_TRUE(a->Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(a->Response().find("quick"), std::string::npos);
  EXPECT_NE(b.Response().find("quick"), std::string::npos);

  Client refused(Port());
  EXPECT_NE(refused.Response().find("HTTP/1.1 503 "), std::string::npos);

  a.reset();
  std::string answer;
  for (auto until = Clock::now() + 5s; answer.find("quick") == std::string::npos && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    Client next(Port());
    if (next.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n")) answer = next.Response();
  }
  EXPECT_NE(answer.find("quick"), std::string::npos) << "a freed slot serves again";
}

}  // namespace
}  // namespace pelk::http
