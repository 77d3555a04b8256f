#include "fake_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "services/auth.grpc.pb.h"
#include "services/discovery.grpc.pb.h"
#include "services/query.grpc.pb.h"
#include "services/scheme.grpc.pb.h"
#include "services/table.grpc.pb.h"

namespace pelk::db::ydb::testing {
namespace {

using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Unpadded URL-safe base64: bits collect in acc and go out six at a time. For "ab", 0x61 gives Y
// with two bits left over, 0x62 gives W with four left, and those four, shifted up by two, give I,
// so the output is "YWI".
std::string Base64Url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Bits shifted past the top of the unsigned accumulator are dropped; only the newest bits + 6
    // bits are ever masked, so what is lost was already emitted.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The leftover 2 or 4 bits are padded with zeros on the right to fill one last character, and no
  // '=' follows.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string Metadata(const grpc::ServerContext* ctx, const char* key) {
  auto it = ctx->client_metadata().find(key);
  // A missing key gives an empty string, which then fails the database check unless the configured
  // database is empty too.
  return it == ctx->client_metadata().end() ? std::string() : std::string(it->second.data(), it->second.size());
}

template <typename Op>
void SetOperation(Op* op, Ydb::StatusIds::StatusCode status, const std::string& issue) {
  op->set_ready(true);
  op->set_status(status);
  // An empty issue adds no issue entry at all.
  if (!issue.empty()) op->add_issues()->set_message(issue);
}

// A successful operation carrying `result`.
template <typename Resp, typename R>
grpc::Status Succeed(Resp* resp, const R& result) {
  SetOperation(resp->mutable_operation(), Ydb::StatusIds::SUCCESS, "");
  // The result goes into the operation's Any, as the client reads it.
  resp->mutable_operation()->mutable_result()->PackFrom(result);
  return grpc::Status::OK;
}

}  // namespace

// options and addresses are filled in by the constructor; everything else is read and changed only
// under mu. The condition variable wakes handlers that wait for a session to end, for cancellation
// or for shutdown.
struct FakeYdbServer::State {
  Options options;
  std::vector<std::string> addresses;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // Keys are database + "/" + name, as AddTable builds them.
  std::map<std::string, FakeTable> tables;  // by absolute path
  std::deque<ExecFault> exec_faults;
  std::optional<std::pair<Ydb::StatusIds::StatusCode, std::string>> describe_fault;
  std::optional<std::vector<std::string>> discovery;
  // A token is valid only while it is in this map and its expiry has not passed; RevokeTokens
  // empties the map.
  std::map<std::string, SysClock::time_point> tokens;  // token -> expiry
  std::vector<CallRecord> calls;
  std::vector<ExecRecord> executions;
  std::vector<SessionInfo> sessions;
  int logins = 0;
  int cancelled = 0;
  int table_sessions = 0;
  bool hanging = false;

  SessionInfo* session(const std::string& id) {
    // Sessions are never removed from the vector, so ended ones stay visible to Sessions(), but
    // lookup only finds live ones.
    for (SessionInfo& s : sessions) {
      if (s.id == id && s.alive) return &s;
    }
    return nullptr;
  }

  // Records the call; UNAUTHENTICATED when a token is needed and not valid.
  grpc::Status Enter(const grpc::ServerContext* ctx, std::string method, int endpoint) {
    std::lock_guard lock(mu);
    CallRecord r{std::move(method), endpoint, Metadata(ctx, "x-ydb-database"), Metadata(ctx, "x-ydb-auth-ticket")};
    // Every call is recorded, including those rejected below.
    calls.push_back(r);
    // Checked before the token, so a wrong database gives INVALID_ARGUMENT even without a valid
    // token.
    if (r.database != options.database) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown database " + r.database);
    }
    // With no user configured, no token is needed; Login is exempt so a client can get its first
    // token.
    if (options.user.empty() || r.method == "Login") return grpc::Status::OK;
    auto it = tokens.find(r.token);
    if (it == tokens.end() || it->second < SysClock::now()) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token is not valid");
    }
    return grpc::Status::OK;
  }

  // The table a select reads, or nullptr: the statement after the declared
  // parameters begins with "select" and names a known table after "from".
  const FakeTable* Selected(const std::string& text) {
    // Declarations end with ";\n", so the text after the last one is the statement. For "DECLARE
    // $x AS Int32;\nSELECT * FROM t" the body is "select * from t", which selects the table stored
    // as database + "/t".
    size_t body = text.rfind(";\n");
    std::string s = body == std::string::npos ? text : text.substr(body + 2);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s.rfind("select", 0) != 0) return nullptr;
    for (const auto& [path, table] : tables) {
      // A table below a directory is named by its quoted path.
      std::string relative = path.substr(options.database.size() + 1);
      std::transform(relative.begin(), relative.end(), relative.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      for (const std::string& from : {" from " + relative, " from `" + relative + "`"}) {
        size_t at = s.find(from);
        // The name must be followed by a space or the end of the text, so " from t" does not match
        // inside " from tt".
        if (at != std::string::npos && (at + from.size() == s.size() || s[at + from.size()] == ' ')) return &table;
      }
    }
    return nullptr;
  }
};

namespace {

class discoveryService final : public Ydb::Discovery::V1::DiscoveryService::Service {
 public:
  discoveryService(FakeYdbServer::State& s, int node) : s_(s), node_(node) {}
  grpc::Status ListEndpoints(grpc::ServerContext* ctx, const Ydb::Discovery::ListEndpointsRequest* req,
                             Ydb::Discovery::ListEndpointsResponse* resp) override {
    // Called before taking mu, because Enter takes the same mutex itself.
    if (grpc::Status st = s_.Enter(ctx, "ListEndpoints", node_); !st.ok()) return st;
    std::lock_guard lock(s_.mu);
    if (req->database() != s_.options.database) {
      SetOperation(resp->mutable_operation(), Ydb::StatusIds::SCHEME_ERROR, "Database not found");
      return grpc::Status::OK;
    }
    Ydb::Discovery::ListEndpointsResult result;
    // A list set by SetDiscovery replaces the real addresses, so tests can point the client at
    // endpoints that differ from the ones it dialled.
    for (const std::string& a : s_.discovery ? *s_.discovery : s_.addresses) {
      Ydb::Discovery::EndpointInfo* e = result.add_endpoints();
      size_t colon = a.rfind(':');
      e->set_address(a.substr(0, colon));
      e->set_port(static_cast<uint32_t>(std::stoul(a.substr(colon + 1))));
    }
    return Succeed(resp, result);
  }

 private:
  FakeYdbServer::State& s_;
  int node_;
};

class authService final : public Ydb::Auth::V1::AuthService::Service {
 public:
  authService(FakeYdbServer::State& s, int node) : s_(s), node_(node) {}
  grpc::Status Login(grpc::ServerContext* ctx, const Ydb::Auth::LoginRequest* req,
                     Ydb::Auth::LoginResponse* resp) override {
    if (grpc::Status st = s_.Enter(ctx, "Login", node_); !st.ok()) return st;
    std::lock_guard lock(s_.mu);
    // Counted before the check, so failed logins count too.
    ++s_.logins;
    if (s_.options.user.empty() || req->user() != s_.options.user || req->password() != s_.options.password) {
      SetOperation(resp->mutable_operation(), Ydb::StatusIds::UNAUTHORIZED, "Invalid password");
      return grpc::Status::OK;
    }
    SysClock::time_point exp = SysClock::now() + s_.options.token_life;
    // A JSON Web Token's layout, so that the client can read its expiry.
    std::string claims =
        fmt::format(R"({{"exp":{},"n":{}}})",
                    std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count(), s_.logins);
    std::string token = Base64Url(R"({"alg":"none"})") + "." + Base64Url(claims) + ".sig";
    s_.tokens[token] = exp;
    Ydb::Auth::LoginResult result;
    result.set_token(token);
    return Succeed(resp, result);
  }

 private:
  FakeYdbServer::State& s_;
  int node_;
};

class tableService final : public Ydb::Table::V1::TableService::Service {
 public:
  tableService(FakeYdbServer::State& s, int node) : s_(s), node_(node) {}
  grpc::Status CreateSession(grpc::ServerContext* ctx, const Ydb::Table::CreateSessionRequest*,
                             Ydb::Table::CreateSessionResponse* resp) override {
    if (grpc::Status st = s_.Enter(ctx, "Table.CreateSession", node_); !st.ok()) return st;
    std::lock_guard lock(s_.mu);
    Ydb::Table::CreateSessionResult result;
    // Table sessions are only counted; Describe checks nothing about them but the "table-" prefix.
    result.set_session_id(fmt::format("table-{}", ++s_.table_sessions));
    return Succeed(resp, result);
  }
  grpc::Status DeleteSession(grpc::ServerContext* ctx, const Ydb::Table::DeleteSessionRequest*,
                             Ydb::Table::DeleteSessionResponse* resp) override {
    if (grpc::Status st = s_.Enter(ctx, "Table.DeleteSession", node_); !st.ok()) return st;
    // Always succeeds and keeps no record beyond the logged call.
    SetOperation(resp->mutable_operation(), Ydb::StatusIds::SUCCESS, "");
    return grpc::Status::OK;
  }
  grpc::Status DescribeTable(grpc::ServerContext* ctx, const Ydb::Table::DescribeTableRequest* req,
                             Ydb::Table::DescribeTableResponse* resp) override {
    if (grpc::Status st = s_.Enter(ctx, "Table.DescribeTable", node_); !st.ok()) return st;
    std::lock_guard lock(s_.mu);
    // A set fault answers exactly one Describe and is then cleared.
    if (auto f = std::exchange(s_.describe_fault, std::nullopt)) {
      SetOperation(resp->mutable_operation(), f->first, f->second);
      return grpc::Status::OK;
    }
    if (req->session_id().empty() && s_.options.describe_needs_session) {
      SetOperation(resp->mutable_operation(), Ydb::StatusIds::BAD_REQUEST, "Empty session id");
      return grpc::Status::OK;
    }
    auto it = s_.tables.find(req->path());
    // A session id without the "table-" prefix is treated like a missing path.
    if ((!req->session_id().empty() && req->session_id().rfind("table-", 0) != 0) || it == s_.tables.end()) {
      SetOperation(resp->mutable_operation(), Ydb::StatusIds::SCHEME_ERROR, "Path not found");
      return grpc::Status::OK;
    }
    Ydb::Table::DescribeTableResult result;
    for (const Ydb::Column& c : it->second.columns) {
      Ydb::Table::ColumnMeta* m = result.add_columns();
      m->set_name(c.name());
      *m->mutable_type() = c.type();
    }
    return Succeed(resp, result);
  }

 private:
  FakeYdbServer::State& s_;
  int node_;
};

class schemeService final : public Ydb::Scheme::V1::SchemeService::Service {
 public:
  schemeService(FakeYdbServer::State& s, int node) : s_(s), node_(node) {}

  // The tables directly in the directory as tables, the first step of any
  // deeper table path as a directory; a path holding no table is missing.
  grpc::Status ListDirectory(grpc::ServerContext* ctx, const Ydb::Scheme::ListDirectoryRequest* req,
                             Ydb::Scheme::ListDirectoryResponse* resp) override {
    if (grpc::Status st = s_.Enter(ctx, "Scheme.ListDirectory", node_); !st.ok()) return st;
    std::lock_guard lock(s_.mu);
    // Only tables below the requested path count, matched by the path plus "/". With tables a, d/b
    // and d/c in the database, listing the database gives a as a TABLE and d once as a DIRECTORY.
    const std::string prefix = req->path() + "/";
    Ydb::Scheme::ListDirectoryResult result;
    std::set<std::string> dirs;
    bool found = false;
    for (const auto& [path, table] : s_.tables) {
      if (path.rfind(prefix, 0) != 0) continue;
      found = true;
      std::string rest = path.substr(prefix.size());
      size_t slash = rest.find('/');
      // The set keeps a directory from being listed once for each table inside it.
      if (slash != std::string::npos && !dirs.insert(rest.substr(0, slash)).second) continue;
      Ydb::Scheme::Entry* e = result.add_children();
      e->set_name(slash == std::string::npos ? rest : rest.substr(0, slash));
      e->set_type(slash == std::string::npos ? Ydb::Scheme::Entry::TABLE : Ydb::Scheme::Entry::DIRECTORY);
    }
    // The database root with no tables lists as empty; any other path holding no table is missing.
    if (!found && req->path() != s_.options.database) {
      SetOperation(resp->mutable_operation(), Ydb::StatusIds::SCHEME_ERROR, "Path not found");
      return grpc::Status::OK;
    }
    return Succeed(resp, result);
  }

 private:
  FakeYdbServer::State& s_;
  int node_;
};

class queryService final : public Ydb::Query::V1::QueryService::Service {
 public:
  queryService(FakeYdbServer::State& s, int node) : s_(s), node_(node) {}

  grpc::Status CreateSession(grpc::ServerContext* ctx, const Ydb::Query::CreateSessionRequest*,
                             Ydb::Query::CreateSessionResponse* resp) override {
    if (grpc::Status st = s_.Enter(ctx, "Query.CreateSession", node_); !st.ok()) return st;
    std::lock_guard lock(s_.mu);
    // Ids come from the count of all sessions ever made, and that count never shrinks, so ids are
    // not reused.
    std::string id = fmt::format("query-{}", s_.sessions.size() + 1);
    s_.sessions.push_back({id, node_, false, true, false});
    resp->set_status(Ydb::StatusIds::SUCCESS);
    resp->set_session_id(id);
    return grpc::Status::OK;
  }

  grpc::Status DeleteSession(grpc::ServerContext* ctx, const Ydb::Query::DeleteSessionRequest* req,
                             Ydb::Query::DeleteSessionResponse* resp) override {
    if (grpc::Status st = s_.Enter(ctx, "Query.DeleteSession", node_); !st.ok()) return st;
    std::lock_guard lock(s_.mu);
    FakeYdbServer::SessionInfo* s = s_.session(req->session_id());
    if (s == nullptr) {
      resp->set_status(Ydb::StatusIds::BAD_SESSION);
      return grpc::Status::OK;
    }
    s->alive = false;
    s->deleted = true;
    // Wakes AttachSession so its stream ends without waiting for the next poll.
    s_.cv.notify_all();
    resp->set_status(Ydb::StatusIds::SUCCESS);
    return grpc::Status::OK;
  }

  grpc::Status AttachSession(grpc::ServerContext* ctx, const Ydb::Query::AttachSessionRequest* req,
                             grpc::ServerWriter<Ydb::Query::SessionState>* writer) override {
    if (grpc::Status st = s_.Enter(ctx, "Query.AttachSession", node_); !st.ok()) return st;
    Ydb::Query::SessionState state;
    {
      std::lock_guard lock(s_.mu);
      FakeYdbServer::SessionInfo* s = s_.session(req->session_id());
      // One state message is sent first, so the client learns at once whether the session exists.
      state.set_status(s != nullptr ? Ydb::StatusIds::SUCCESS : Ydb::StatusIds::BAD_SESSION);
      if (s != nullptr) s->attached = true;
    }
    writer->Write(state);
    if (state.status() != Ydb::StatusIds::SUCCESS) return grpc::Status::OK;
    // Held while the session lives; the client ends it by cancelling.
    std::unique_lock lock(s_.mu);
    // Polls every 20 ms until the server stops, the client cancels, or the session is deleted or
    // ended by EndSession.
    while (!s_.stopping && !ctx->IsCancelled()) {
      FakeYdbServer::SessionInfo* s = s_.session(req->session_id());
      if (s == nullptr) break;
      s_.cv.wait_for(lock, 20ms);
    }
    // Once the stream ends the session is no longer alive, so a cancelled attach also ends the
    // session here.
    if (FakeYdbServer::SessionInfo* s = s_.session(req->session_id())) s->alive = false;
    return grpc::Status::OK;
  }

  grpc::Status ExecuteQuery(grpc::ServerContext* ctx, const Ydb::Query::ExecuteQueryRequest* req,
                            grpc::ServerWriter<Ydb::Query::ExecuteQueryResponsePart>* writer) override {
    if (grpc::Status st = s_.Enter(ctx, "Query.ExecuteQuery", node_); !st.ok()) return st;
    std::unique_lock lock(s_.mu);
    // Recorded before the session check, so executions on unknown sessions show up too.
    s_.executions.push_back({node_, *req});
    // The hook runs while mu is held, so it must not call back into the fake's locking methods.
    if (s_.options.on_execute) s_.options.on_execute(s_.executions.back());
    Ydb::Query::ExecuteQueryResponsePart part;
    // An unknown session gets one BAD_SESSION part and no final part.
    if (s_.session(req->session_id()) == nullptr) {
      part.set_status(Ydb::StatusIds::BAD_SESSION);
      part.add_issues()->set_message("Session not found");
      writer->Write(part);
      return grpc::Status::OK;
    }
    const FakeTable* table = s_.Selected(req->query_content().text());
    // A generated table yields count rows made on demand; otherwise the stored rows are sent. A
    // statement that selects no table gives zero parts.
    const size_t rows = table == nullptr ? 0 : table->generate ? table->count : table->rows.size();
    const size_t per_part = std::max<size_t>(1, s_.options.part_rows);
    // Parts round up and there is at least one, so an empty table still sends its columns. With 5
    // rows and part_rows 2 there are 3 parts, holding rows 0-1, 2-3 and 4.
    const size_t parts = table == nullptr ? 0 : std::max<size_t>(1, (rows + per_part - 1) / per_part);
    for (size_t p = 0;; ++p) {
      // Only the front fault is checked, at each part and also at p == parts, so a fault may land
      // after all data and before the final part. A fault whose at_part is beyond that never fires
      // and keeps later ones waiting.
      if (!s_.exec_faults.empty() && s_.exec_faults.front().at_part == p) {
        ExecFault f = s_.exec_faults.front();
        s_.exec_faults.pop_front();
        if (f.hang) {
          // Sets hanging and notifies, which releases WaitHanging; the call then waits for the
          // client to cancel or the server to stop.
          s_.hanging = true;
          s_.cv.notify_all();
          while (!ctx->IsCancelled() && !s_.stopping) s_.cv.wait_for(lock, 10ms);
          if (ctx->IsCancelled()) ++s_.cancelled;
          return grpc::Status::CANCELLED;
        }
        // A non-OK gRPC code fails the stream itself; otherwise the fault arrives as a YDB status
        // part with its issue.
        if (f.grpc != grpc::StatusCode::OK) return grpc::Status(f.grpc, f.issue);
        part.Clear();
        part.set_status(f.status);
        part.add_issues()->set_message(f.issue);
        writer->Write(part);
        return grpc::Status::OK;
      }
      if (p >= parts) break;
      part.Clear();
      part.set_status(Ydb::StatusIds::SUCCESS);
      part.set_result_set_index(0);
      Ydb::ResultSet* rs = part.mutable_result_set();
      if (p == 0) {
        // Columns go only in the first part; later parts carry rows only.
        for (const Ydb::Column& c : table->columns) *rs->add_columns() = c;
      }
      for (size_t i = p * per_part; i < std::min(rows, (p + 1) * per_part); ++i) {
        if (table->generate) {
          table->generate(i, rs->add_rows());
        } else {
          *rs->add_rows() = table->rows[i];
        }
      }
      // The lock is not held while the client reads.
      lock.unlock();
      bool written = writer->Write(part);
      lock.lock();
      // A failed write means the stream is gone; it is counted as cancelled only if the client
      // cancelled.
      if (!written) {
        if (ctx->IsCancelled()) ++s_.cancelled;
        return grpc::Status::CANCELLED;
      }
    }
    // The transaction's end: a last part with the status only.
    part.Clear();
    part.set_status(Ydb::StatusIds::SUCCESS);
    // Written after every data part, and after none when no table was selected.
    writer->Write(part);
    return grpc::Status::OK;
  }

 private:
  FakeYdbServer::State& s_;
  int node_;
};

}  // namespace

struct FakeYdbServer::Node {
  // Each service keeps its endpoint's index, which goes into every call and execution record.
  Node(State& s, int i) : discovery(s, i), auth(s, i), table(s, i), scheme(s, i), query(s, i) {}
  discoveryService discovery;
  authService auth;
  tableService table;
  schemeService scheme;
  queryService query;
  // Declared after the services, so it is destroyed before them.
  std::unique_ptr<grpc::Server> server;
};

FakeYdbServer::FakeYdbServer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  const Options& o = state_->options;
  for (int i = 0; i < o.endpoints; ++i) {
    auto node = std::make_unique<Node>(*state_, i);
    grpc::ServerBuilder b;
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    // A non-empty tls_cert switches every endpoint to TLS with that key and certificate.
    if (!o.tls_cert.empty()) {
      grpc::SslServerCredentialsOptions tls;
      tls.pem_key_cert_pairs.push_back({o.tls_key, o.tls_cert});
      creds = grpc::SslServerCredentials(tls);
    }
    int port = 0;
    // Port 0 lets the system choose; gRPC writes the chosen port into port once the server starts.
    b.AddListeningPort("127.0.0.1:0", creds, &port);
    // The client's keep-alive pings are welcome at any rate.
    b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // Send limit of 64 MiB, for large generated result parts.
    b.SetMaxSendMessageSize(64 << 20);
    b.RegisterService(&node->discovery);
    b.RegisterService(&node->auth);
    b.RegisterService(&node->table);
    b.RegisterService(&node->scheme);
    b.RegisterService(&node->query);
    node->server = b.BuildAndStart();
    // An address is recorded only after its server has started, so Address(i) matches endpoint i.
    if (!node->server || port == 0) throw std::runtime_error("fake YDB server: cannot listen on loopback");
    state_->addresses.push_back(fmt::format("127.0.0.1:{}", port));
    nodes_.push_back(std::move(node));
  }
}

FakeYdbServer::~FakeYdbServer() {
  {
    std::lock_guard lock(state_->mu);
    // Set under the lock and broadcast, so waiting handlers see it and return before the shutdown
    // deadline.
    state_->stopping = true;
    state_->cv.notify_all();
  }
  // Calls still running after one second are cancelled by Shutdown.
  for (auto& n : nodes_) n->server->Shutdown(SysClock::now() + 1s);
}

// at() throws for an index outside the started endpoints.
std::string FakeYdbServer::Address(int i) const { return state_->addresses.at(static_cast<size_t>(i)); }

void FakeYdbServer::AddTable(const std::string& name, FakeTable table) {
  std::lock_guard lock(state_->mu);
  // A second table with the same name replaces the first.
  state_->tables[state_->options.database + "/" + name] = std::move(table);
}

void FakeYdbServer::FailExecute(ExecFault fault) {
  std::lock_guard lock(state_->mu);
  // Faults are used in the order added, one per matching execution.
  state_->exec_faults.push_back(std::move(fault));
}

void FakeYdbServer::FailDescribe(Ydb::StatusIds::StatusCode status, std::string issue) {
  std::lock_guard lock(state_->mu);
  // Replaces any fault not yet used.
  state_->describe_fault.emplace(status, std::move(issue));
}

void FakeYdbServer::SetDiscovery(std::vector<std::string> addresses) {
  std::lock_guard lock(state_->mu);
  state_->discovery = std::move(addresses);
}

void FakeYdbServer::RevokeTokens() {
  std::lock_guard lock(state_->mu);
  // Every token issued so far stops working, so the client's next call gets UNAUTHENTICATED until
  // it logs in again.
  state_->tokens.clear();
}

void FakeYdbServer::EndSession(const std::string& id) {
  std::lock_guard lock(state_->mu);
  // Ending a session that is unknown or already ended does nothing; the broadcast lets its attach
  // stream finish.
  if (SessionInfo* s = state_->session(id)) s->alive = false;
  state_->cv.notify_all();
}

// Waits with no time limit until some execution reaches a hang fault.
void FakeYdbServer::WaitHanging() {
  std::unique_lock lock(state_->mu);
  while (!state_->hanging) state_->cv.wait_for(lock, 10ms);
}

std::vector<CallRecord> FakeYdbServer::Calls() const {
  // Accessors return copies taken under the lock, so tests may read them while calls run.
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<ExecRecord> FakeYdbServer::Executions() const {
  std::lock_guard lock(state_->mu);
  return state_->executions;
}

std::vector<FakeYdbServer::SessionInfo> FakeYdbServer::Sessions() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions;
}

int FakeYdbServer::Logins() const {
  std::lock_guard lock(state_->mu);
  return state_->logins;
}

int FakeYdbServer::Cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

}  // namespace pelk::db::ydb::testing
