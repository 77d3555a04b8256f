// The driver of the gRPC client: opening, endpoint discovery, table
// descriptions, directory listings and session creation.
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "db/ydb/grpc/grpc_client.h"
#include "db/ydb/grpc/session.h"
#include "db/ydb/grpc/transport.h"
#include "db/ydb/grpc/wire.h"
#include "logger/logger.h"

namespace pelk::db::ydb {
namespace {

using Clock = std::chrono::steady_clock;

// A failed operation of the table service, which wraps its replies in an
// Operation; Ok when it succeeded and its result unpacked into `result`.
template <typename R>
Status Unpack(const Ydb::Operations::Operation& op, R& result) {
  if (Status st = wire::CheckStatus(op.status(), op.issues()); !st) return st;
  if (!op.result().UnpackTo(&result)) {
    return Fail(ClientFailure(StatusCode::kClientInternalError, "malformed " + result.GetTypeName()));
  }
  return Ok();
}

bool SessionGone(const Error& err) {
  const ClientError* e = err.Find<ClientError>();
  if (e == nullptr) return false;
  switch (e->Code()) {
    case StatusCode::kBadSession:
    case StatusCode::kSessionExpired:
    case StatusCode::kTransportUnavailable:
    case StatusCode::kClientDeadlineExceeded: return true;
    default: return false;
  }
}

class grpcDriver final : public Driver {
 public:
  explicit grpcDriver(std::shared_ptr<connection> conn) : conn_(std::move(conn)) {
    discovery_ = std::jthread([this](std::stop_token stop) { rediscover(stop); });
  }

  ~grpcDriver() override {
    discovery_.request_stop();
    discovery_.join();
    std::lock_guard lock(table_mu_);
    deleteTableSession();
  }

  Result<std::vector<TableColumn>> DescribeTable(const Context& ctx, const std::string& path) override {
    // A table session serves one request at a time; descriptions are rare
    // (once per table) and wait for each other.
    std::lock_guard lock(table_mu_);
    if (table_session_.empty()) {
      if (Status st = createTableSession(ctx); !st) return Fail(st.error());
    }
    Ydb::Table::DescribeTableRequest req;
    req.set_session_id(table_session_);
    req.set_path(path);
    Ydb::Table::DescribeTableResponse resp;
    endpoint& ep = *table_ep_;
    Status st = conn_->Unary(ctx, ep, [&](grpc::ClientContext& c) { return ep.table->DescribeTable(&c, req, &resp); });
    Ydb::Table::DescribeTableResult result;
    if (st) st = Unpack(resp.operation(), result);
    if (!st) {
      // The next description starts on a new session.
      if (SessionGone(st.error())) {
        table_session_.clear();
        table_ep_.reset();
      }
      return Fail(st.error());
    }
    std::vector<TableColumn> columns;
    columns.reserve(static_cast<size_t>(result.columns_size()));
    for (const Ydb::Table::ColumnMeta& c : result.columns()) columns.push_back({c.name(), wire::TypeText(c.type())});
    return columns;
  }

  Result<std::vector<DirectoryEntry>> ListDirectory(const Context& ctx, const std::string& path) override {
    std::shared_ptr<endpoint> ep = conn_->Pick();
    Ydb::Scheme::ListDirectoryRequest req;
    req.set_path(path);
    Ydb::Scheme::ListDirectoryResponse resp;
    Status st =
        conn_->Unary(ctx, *ep, [&](grpc::ClientContext& c) { return ep->scheme->ListDirectory(&c, req, &resp); });
    Ydb::Scheme::ListDirectoryResult result;
    if (st) st = Unpack(resp.operation(), result);
    if (!st) return Fail(st.error());
    std::vector<DirectoryEntry> entries;
    entries.reserve(static_cast<size_t>(result.children_size()));
    for (const Ydb::Scheme::Entry& e : result.children()) {
      DirectoryEntry& out = entries.emplace_back();
      out.name = e.name();
      switch (e.type()) {
        // Row and column tables both answer the query service's statements.
        case Ydb::Scheme::Entry::TABLE:
        case Ydb::Scheme::Entry::COLUMN_TABLE: out.kind = DirectoryEntry::Kind::kTable; break;
        case Ydb::Scheme::Entry::DIRECTORY: out.kind = DirectoryEntry::Kind::kDirectory; break;
        default: out.kind = DirectoryEntry::Kind::kOther; break;
      }
    }
    return entries;
  }

  Result<std::unique_ptr<Session>> CreateSession(const Context& ctx) override { return NewQuerySession(ctx, conn_); }

 private:
  // Caller holds table_mu_.
  Status createTableSession(const Context& ctx) {
    std::shared_ptr<endpoint> ep = conn_->Pick();
    Ydb::Table::CreateSessionRequest req;
    Ydb::Table::CreateSessionResponse resp;
    Status st =
        conn_->Unary(ctx, *ep, [&](grpc::ClientContext& c) { return ep->table->CreateSession(&c, req, &resp); });
    Ydb::Table::CreateSessionResult result;
    if (st) st = Unpack(resp.operation(), result);
    if (!st) return st;
    table_ep_ = std::move(ep);
    table_session_ = result.session_id();
    return Ok();
  }

  // Caller holds table_mu_.
  void deleteTableSession() {
    if (table_session_.empty()) return;
    const Context ctx = Context::Background().WithDeadline(Clock::now() + conn_->Settings().delete_timeout);
    Ydb::Table::DeleteSessionRequest req;
    req.set_session_id(table_session_);
    Ydb::Table::DeleteSessionResponse resp;
    endpoint& ep = *table_ep_;
    Status st = conn_->Unary(ctx, ep, [&](grpc::ClientContext& c) { return ep.table->DeleteSession(&c, req, &resp); });
    if (st) st = wire::CheckStatus(resp.operation().status(), resp.operation().issues());
    if (!st) logger::Debug("ydb delete session failed", {{"error", st.error().Text()}});
    table_session_.clear();
  }

  // Refreshes the endpoint list every discovery_interval until the driver
  // ends; a failed refresh keeps the list it had.
  void rediscover(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    for (;;) {
      cv.wait_for(lock, stop, conn_->Settings().discovery_interval, [] { return false; });
      if (stop.stop_requested()) return;
      Status st = conn_->Discover(Context(stop));
      if (!st) logger::Warn("ydb endpoint discovery failed", {{"error", st.error().Text()}});
    }
  }

  const std::shared_ptr<connection> conn_;
  std::mutex table_mu_;
  std::shared_ptr<endpoint> table_ep_;
  std::string table_session_;
  std::jthread discovery_;
};

}  // namespace

Result<std::unique_ptr<Driver>> OpenGrpcDriver(const Context& ctx, const ConnectionParams& params,
                                               const ClientSettings& settings) {
  Result<std::shared_ptr<connection>> conn = connection::New(params, settings);
  if (!conn) return Fail(conn.error());
  // The endpoint list is the proof that the database answers (and, with a
  // login, that the credentials are good).
  if (Status st = (*conn)->Discover(ctx); !st) return Fail(st.error());
  return std::unique_ptr<Driver>(std::make_unique<grpcDriver>(std::move(*conn)));
}

Result<std::unique_ptr<Driver>> OpenDriver(const Context& ctx, const ConnectionParams& params) {
  return OpenGrpcDriver(ctx, params, ClientSettings{});
}

}  // namespace pelk::db::ydb
