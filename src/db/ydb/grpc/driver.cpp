// The driver of the gRPC client: opening, endpoint discovery, table
// descriptions, directory listings and session creation.
#include <atomic>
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

// A description refused for want of a session.
bool SessionAsked(const Error& err) {
  const ClientError* e = err.Find<ClientError>();
  return e != nullptr && (e->Code() == StatusCode::kBadSession || e->Code() == StatusCode::kBadRequest);
}

class grpcDriver final : public Driver {
 public:
  explicit grpcDriver(std::shared_ptr<connection> conn) : conn_(std::move(conn)) {
    discovery_ = std::jthread([this](std::stop_token stop) { rediscover(stop); });
  }

  ~grpcDriver() override {
    discovery_.request_stop();
    discovery_.join();
  }

  // Servers of these years describe a table without a session.  One that
  // asks for a session gets, for each description, a session made for it
  // and deleted after it: a session kept between the rare descriptions
  // would sit idle until the server drops it.
  Result<std::vector<TableColumn>> DescribeTable(const Context& ctx, const std::string& path) override {
    std::shared_ptr<endpoint> ep = conn_->Pick();
    if (!needs_session_) {
      Result<std::vector<TableColumn>> got = describe(ctx, *ep, "", path);
      if (got || !SessionAsked(got.error())) return got;
      needs_session_ = true;
    }
    Result<std::string> session = createTableSession(ctx, *ep);
    if (!session) return Fail(session.error());
    Result<std::vector<TableColumn>> got = describe(ctx, *ep, *session, path);
    deleteTableSession(*ep, *session);
    return got;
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
  Result<std::vector<TableColumn>> describe(const Context& ctx, endpoint& ep, const std::string& session,
                                            const std::string& path) {
    Ydb::Table::DescribeTableRequest req;
    req.set_session_id(session);
    req.set_path(path);
    Ydb::Table::DescribeTableResponse resp;
    Status st = conn_->Unary(ctx, ep, [&](grpc::ClientContext& c) { return ep.table->DescribeTable(&c, req, &resp); });
    Ydb::Table::DescribeTableResult result;
    if (st) st = Unpack(resp.operation(), result);
    if (!st) return Fail(st.error());
    std::vector<TableColumn> columns;
    columns.reserve(static_cast<size_t>(result.columns_size()));
    for (const Ydb::Table::ColumnMeta& c : result.columns()) columns.push_back({c.name(), wire::TypeText(c.type())});
    return columns;
  }

  Result<std::string> createTableSession(const Context& ctx, endpoint& ep) {
    Ydb::Table::CreateSessionRequest req;
    Ydb::Table::CreateSessionResponse resp;
    Status st = conn_->Unary(ctx, ep, [&](grpc::ClientContext& c) { return ep.table->CreateSession(&c, req, &resp); });
    Ydb::Table::CreateSessionResult result;
    if (st) st = Unpack(resp.operation(), result);
    if (!st) return Fail(st.error());
    return result.session_id();
  }

  void deleteTableSession(endpoint& ep, const std::string& session) {
    const Context ctx = Context::Background().WithDeadline(Clock::now() + conn_->Settings().delete_timeout);
    Ydb::Table::DeleteSessionRequest req;
    req.set_session_id(session);
    Ydb::Table::DeleteSessionResponse resp;
    Status st = conn_->Unary(ctx, ep, [&](grpc::ClientContext& c) { return ep.table->DeleteSession(&c, req, &resp); });
    if (st) st = wire::CheckStatus(resp.operation().status(), resp.operation().issues());
    if (!st) logger::Debug("ydb delete session failed", {{"error", st.error().Text()}});
  }

  // Refreshes the endpoint list every discovery_interval until the driver
  // ends; a failed refresh keeps the list it had.
  void rediscover(std::stop_token stop) {
    if (conn_->SeedOnly()) return;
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
  // The server refused a description without a session.
  std::atomic<bool> needs_session_{false};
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
