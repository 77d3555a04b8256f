// The least a gateway on libpq does for one routine call: read an HTTP
// request, send the call's statements to PostgreSQL in one pipeline, read the
// results, write the answer.  Nothing else: no parsing beyond the end of the
// header, no routing, no headers passed on, one thread, one database
// connection per client connection, every socket registered once in a
// level-triggered epoll.  The routine-call benchmark runs it under the same
// load as the gateway; the CPU it spends per call is the floor that any
// gateway built on these system calls and this client library pays on this
// machine.
//
// Usage: rpc_floor PORT CONNINFO
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

// The statements one call sends, as the gateway sends them for
// GET /pelk/bench/rpc/echo?x=1 (the same sequence the benchmark gives pgbench).
const char* const kStatements[] = {
    "begin",
    "select set_config('request.method', 'GET', true), set_config('request.path', '/pelk/bench/rpc/echo', true)",
    "select set_config('request.headers', '{}', true)",
    "select set_config('response.headers', '', true), set_config('response.status', '', true)",
    "select \"api\".\"echo\"(\"x\" => $1)",
    "select nullif(current_setting('response.headers', true), '')",
    "select nullif(current_setting('response.status', true), '')::int",
    "commit",
};
constexpr int kCount = sizeof kStatements / sizeof kStatements[0];
constexpr int kCallIndex = 4;

[[noreturn]] void die(const char* what, const char* detail) {
  std::fprintf(stderr, "rpc_floor: %s: %s\n", what, detail);
  std::exit(1);
}

struct Client {
  int fd = -1;
  PGconn* pg = nullptr;
  std::string in;
  std::string body;   // the call's result
  int syncs = 0;      // pipeline syncs still to come
  int result = 0;     // index of the statement whose result comes next
};

PGconn* openPg(const char* conninfo) {
  PGconn* pg = PQconnectdb(conninfo);
  if (PQstatus(pg) != CONNECTION_OK) die("connect", PQerrorMessage(pg));
  for (int i = 0; i < kCount; ++i) {
    std::string name = "s" + std::to_string(i);  // as sendCall names them
    PGresult* r = PQprepare(pg, name.c_str(), kStatements[i], i == kCallIndex ? 1 : 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die("prepare", PQerrorMessage(pg));
    PQclear(r);
  }
  if (PQsetnonblocking(pg, 1) != 0 || PQenterPipelineMode(pg) != 1) die("pipeline", PQerrorMessage(pg));
  return pg;
}

void sendCall(Client& c) {
  static const char* const arg[] = {"1"};
  static const char* const names[kCount] = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"};
  for (int i = 0; i < kCount; ++i) {
    if (PQsendQueryPrepared(c.pg, names[i], i == kCallIndex ? 1 : 0, i == kCallIndex ? arg : nullptr, nullptr,
                            nullptr, 0) != 1) {
      die("send", PQerrorMessage(c.pg));
    }
  }
  if (PQpipelineSync(c.pg) != 1) die("sync", PQerrorMessage(c.pg));
  while (PQflush(c.pg) == 1) {
  }
  c.syncs = 1;
  c.result = 0;
  c.body.clear();
}

// Reads what has come; true once the whole pipeline is answered.
bool readResults(Client& c) {
  if (PQconsumeInput(c.pg) != 1) die("read", PQerrorMessage(c.pg));
  while (c.syncs > 0 && PQisBusy(c.pg) == 0) {
    PGresult* r = PQgetResult(c.pg);
    if (r == nullptr) {
      ++c.result;  // the end of one statement's results
      continue;
    }
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_PIPELINE_SYNC) {
      --c.syncs;
    } else if (st == PGRES_TUPLES_OK && c.result == kCallIndex && PQntuples(r) == 1) {
      c.body.assign(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
    } else if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      die("statement", PQresultErrorMessage(r));
    }
    PQclear(r);
  }
  return c.syncs == 0;
}

void answer(Client& c) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(c.body.size());
  out += "\r\n\r\n";
  out += c.body;
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(c.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage", "rpc_floor PORT CONNINFO");
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 512) != 0) {
    die("listen", std::strerror(errno));
  }
  int ep = ::epoll_create1(0);
  epoll_event lev{EPOLLIN, {.fd = lfd}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);

  // Keyed by descriptor: a client's socket and its database socket both
  // lead to it.
  std::unordered_map<int, std::shared_ptr<Client>> by_fd;
  epoll_event events[64];
  char buf[16384];
  for (;;) {
    int n = ::epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        int cfd;
        while ((cfd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto c = std::make_shared<Client>();
          c->fd = cfd;
          c->pg = openPg(argv[2]);
          by_fd[cfd] = c;
          by_fd[PQsocket(c->pg)] = c;
          epoll_event cev{EPOLLIN, {.fd = cfd}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
          epoll_event pev{EPOLLIN, {.fd = PQsocket(c->pg)}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, PQsocket(c->pg), &pev);
        }
        continue;
      }
      auto it = by_fd.find(fd);
      if (it == by_fd.end()) continue;
      std::shared_ptr<Client> c = it->second;
      if (fd == c->fd) {
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          by_fd.erase(PQsocket(c->pg));
          by_fd.erase(fd);
          ::close(fd);
          PQfinish(c->pg);
          continue;
        }
        c->in.append(buf, static_cast<size_t>(got));
        size_t end = c->in.find("\r\n\r\n");
        if (end != std::string::npos && c->syncs == 0) {
          c->in.erase(0, end + 4);
          sendCall(*c);
        }
      } else if (bool pending = c->syncs > 0; readResults(*c) && pending) {
        answer(*c);
        size_t end = c->in.find("\r\n\r\n");
        if (end != std::string::npos) {
          c->in.erase(0, end + 4);
          sendCall(*c);
        }
      }
    }
  }
}
