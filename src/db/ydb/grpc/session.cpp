#include "db/ydb/grpc/session.h"

#include <condition_variable>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include <fmt/format.h>

#include "db/ydb/grpc/wire.h"
#include "logger/logger.h"

namespace pelk::db::ydb {
namespace {

using Clock = std::chrono::steady_clock;

// The attach stream of a session: the server keeps the session while the
// stream is open and ends the stream when it drops the session.  Read on
// gRPC's callback threads; the session only asks whether it still runs.
class attachStream final : public grpc::ClientReadReactor<Ydb::Query::SessionState> {
 public:
  void Start(const std::shared_ptr<connection>& conn, endpoint& ep, const std::string& session_id) {
    req_.set_session_id(session_id);
    // No deadline: the stream lasts as long as the session.
    Result<std::string> sent = conn->Prepare(Context::Background(), ctx_, std::chrono::milliseconds(0));
    if (!sent) {
      token_error_ = sent.error();
      done_ = true;
      return;
    }
    ep.query->async()->AttachSession(&ctx_, &req_, this);
    StartRead(&state_);
    StartCall();
  }

  // Waits for the server's first state message.  Errors: its status, the
  // stream's end, or ctx.Err().
  Status WaitFirst(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (token_error_) return Fail(*token_error_);
    auto arrived = [this] { return first_ || done_; };
    bool ready = ctx.Deadline() == Clock::time_point::max()
                     ? cv_.wait(lock, ctx.StopToken(), arrived)
                     : cv_.wait_until(lock, ctx.StopToken(), ctx.Deadline(), arrived);
    if (!ready) return Fail(ctx.Err());
    if (first_) return first_status_;
    if (!final_.ok()) return Fail(wire::TransportFailure(final_));
    return Fail(ClientFailure(StatusCode::kBadSession, "the attach stream ended"));
  }

  bool Alive() const { return alive_; }
  // Whether the server may still hold the session: it never confirmed the
  // attachment, or the stream still runs.  Once a confirmed stream ends,
  // the server has dropped the session itself.
  bool MayBeHeld() {
    std::lock_guard lock(mu_);
    return !first_ || !first_status_ || alive_;
  }

  // Ends the stream and waits until gRPC is done with it.
  void Stop() {
    ctx_.TryCancel();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the stream ends; OnDone follows
    std::lock_guard lock(mu_);
    Status st = wire::CheckStatus(state_.status(), state_.issues());
    if (!first_) {
      first_ = true;
      first_status_ = st;
      alive_ = st.has_value();
    } else if (!st) {
      alive_ = false;
    }
    cv_.notify_all();
    StartRead(&state_);
  }

  void OnDone(const grpc::Status& s) override {
    std::lock_guard lock(mu_);
    alive_ = false;
    done_ = true;
    final_ = s;
    cv_.notify_all();
  }

 private:
  grpc::ClientContext ctx_;
  Ydb::Query::AttachSessionRequest req_;
  Ydb::Query::SessionState state_;
  std::optional<Error> token_error_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> alive_{false};
  bool first_ = false;
  Status first_status_;
  bool done_ = false;
  grpc::Status final_;
};

google::protobuf::ArenaOptions ArenaOptions() {
  google::protobuf::ArenaOptions o;
  // A part of a thousand rows takes some hundreds of kilobytes.
  o.start_block_size = 64 << 10;
  o.max_block_size = 1 << 20;
  return o;
}

// The parts of one statement's results, read as the server sends them.
class grpcStream final : public QueryStream {
 public:
  grpcStream(std::shared_ptr<connection> conn, std::shared_ptr<endpoint> ep)
      : conn_(std::move(conn)), ep_(std::move(ep)) {}

  ~grpcStream() override {
    if (reader_ && !finished_) {
      ctx_.TryCancel();
      reader_->Finish();
    }
  }

  // Starts the call and reads the first reply, so that a refused token or
  // a node that is gone shows here.  Sets `retry` when the failure asks for
  // one more try with a new token.
  Status Start(const Context& ctx, const Ydb::Query::ExecuteQueryRequest& req, bool& retry) {
    retry = false;
    if (ctx.Done()) return Fail(ctx.Err());
    Result<std::string> sent = conn_->Prepare(ctx, ctx_, std::chrono::milliseconds(0));
    if (!sent) return Fail(sent.error());
    token_ = std::move(*sent);
    // The request's stop token cancels the call for as long as it runs.
    cancel_.emplace(ctx.StopToken(), [this] { ctx_.TryCancel(); });
    reader_ = ep_->query->ExecuteQuery(&ctx_, req);
    if (read()) {
      have_ = true;
      return Ok();
    }
    grpc::Status st = finish();
    if (st.ok()) return Ok();
    retry = conn_->Failed(*ep_, st, token_);
    return Fail(wire::TransportFailure(st));
  }

  Result<bool> Next(ResultSetPart& part) override {
    for (;;) {
      if (!have_) {
        if (finished_ || !read()) {
          if (!finished_) {
            grpc::Status st = finish();
            if (!st.ok()) {
              conn_->Failed(*ep_, st, token_);
              error_ = wire::TransportFailure(st);
            }
          }
          if (error_) return Fail(*error_);
          return false;
        }
      }
      have_ = false;
      // A part without a status carries data only.
      if (resp_->status() != Ydb::StatusIds::STATUS_CODE_UNSPECIFIED) {
        if (Status st = wire::CheckStatus(resp_->status(), resp_->issues()); !st) return Fail(st.error());
      }
      if (!resp_->has_result_set()) continue;
      if (Status st = decode(part); !st) return Fail(st.error());
      return true;
    }
  }

  void Cancel() override { ctx_.TryCancel(); }

  Status Close() override {
    if (!finished_) {
      // Parts are left unread: the statement is stopped, and the status
      // that follows is of our own making.
      ctx_.TryCancel();
      finish();
      return Ok();
    }
    if (error_) return Fail(*error_);
    return Ok();
  }

 private:
  // The next reply, parsed into a message on an arena emptied first: the
  // thousands of small values of a part then cost a pointer bump each
  // instead of an allocation and a release.
  bool read() {
    resp_ = nullptr;
    arena_.Reset();
    resp_ = google::protobuf::Arena::CreateMessage<Ydb::Query::ExecuteQueryResponsePart>(&arena_);
    return reader_->Read(resp_);
  }

  grpc::Status finish() {
    finished_ = true;
    return reader_->Finish();
  }

  Status decode(ResultSetPart& part) {
    const Ydb::ResultSet& rs = resp_->result_set();
    part.index = static_cast<uint64_t>(resp_->result_set_index());
    std::vector<Type>& types = types_[part.index];
    part.columns.clear();
    if (rs.columns_size() > 0) {
      types.clear();
      for (const Ydb::Column& c : rs.columns()) {
        Result<Type> t = wire::DecodeType(c.type());
        if (!t) return Fail(Error::Wrap(fmt::format("column {}", c.name()), t.error()));
        types.push_back(*t);
        part.columns.push_back(Column{c.name(), *t});
      }
    }
    part.rows.resize(static_cast<size_t>(rs.rows_size()));
    for (int i = 0; i < rs.rows_size(); ++i) {
      const Ydb::Value& row = rs.rows(i);
      if (static_cast<size_t>(row.items_size()) != types.size()) {
        return Fail(ClientFailure(StatusCode::kClientInternalError,
                                  fmt::format("a row of {} values for {} columns", row.items_size(), types.size())));
      }
      std::vector<TypedValue>& out = part.rows[static_cast<size_t>(i)];
      out.resize(types.size());
      for (size_t j = 0; j < types.size(); ++j) {
        if (Status st = wire::DecodeValue(row.items(static_cast<int>(j)), types[j], out[j]); !st) {
          return Fail(ClientFailure(StatusCode::kClientInternalError, st.error().Text()));
        }
      }
    }
    return Ok();
  }

  const std::shared_ptr<connection> conn_;
  const std::shared_ptr<endpoint> ep_;
  grpc::ClientContext ctx_;
  std::string token_;
  std::unique_ptr<grpc::ClientReaderInterface<Ydb::Query::ExecuteQueryResponsePart>> reader_;
  // Declared after the context it cancels, so that it goes first.
  std::optional<std::stop_callback<std::function<void()>>> cancel_;
  google::protobuf::Arena arena_{ArenaOptions()};
  Ydb::Query::ExecuteQueryResponsePart* resp_ = nullptr;
  bool have_ = false;  // resp_ holds a reply not looked at yet
  bool finished_ = false;
  std::optional<Error> error_;
  // The column types of each result set, for parts that do not repeat them.
  std::unordered_map<uint64_t, std::vector<Type>> types_;
};

class grpcSession final : public Session {
 public:
  grpcSession(std::shared_ptr<connection> conn, std::shared_ptr<endpoint> ep, std::string id)
      : conn_(std::move(conn)), ep_(std::move(ep)), id_(std::move(id)) {}

  ~grpcSession() override {
    if (attach_.MayBeHeld()) {
      const Context ctx = Context::Background().WithDeadline(Clock::now() + conn_->Settings().delete_timeout);
      Ydb::Query::DeleteSessionRequest req;
      req.set_session_id(id_);
      Ydb::Query::DeleteSessionResponse resp;
      Status st =
          conn_->Unary(ctx, *ep_, [&](grpc::ClientContext& c) { return ep_->query->DeleteSession(&c, req, &resp); });
      if (st) st = wire::CheckStatus(resp.status(), resp.issues());
      if (!st) logger::Debug("ydb delete session failed", {{"error", st.error().Text()}});
    }
    if (attached_) attach_.Stop();
  }

  Status Attach(const Context& ctx) {
    attached_ = true;
    attach_.Start(conn_, *ep_, id_);
    return attach_.WaitFirst(ctx);
  }

  bool Alive() const override { return attach_.Alive(); }

  Result<std::unique_ptr<QueryStream>> ExecuteQuery(const Context& ctx, const Query& query,
                                                    const TxControl& tx) override {
    if (!Alive()) return Fail(ClientFailure(StatusCode::kBadSession, "the session has ended"));
    Ydb::Query::ExecuteQueryRequest req;
    req.set_session_id(id_);
    req.set_exec_mode(Ydb::Query::EXEC_MODE_EXECUTE);
    // The one mode the interface knows: serializable read-write.
    if (tx.begin == TxControl::Mode::kSerializableReadWrite) {
      req.mutable_tx_control()->mutable_begin_tx()->mutable_serializable_read_write();
    }
    req.mutable_tx_control()->set_commit_tx(tx.commit);
    req.mutable_query_content()->set_syntax(Ydb::Query::SYNTAX_YQL_V1);
    req.mutable_query_content()->set_text(query.text);
    auto& params = *req.mutable_parameters();
    for (const auto& [name, value] : query.params) {
      Ydb::TypedValue& p = params[name];
      wire::EncodeType(value.type, p.mutable_type());
      wire::EncodeValue(value, p.mutable_value());
    }
    for (const auto& [name, rows] : query.lists) wire::EncodeRowList(rows, &params[name]);
    for (int attempt = 0;; ++attempt) {
      auto stream = std::make_unique<grpcStream>(conn_, ep_);
      bool retry = false;
      Status st = stream->Start(ctx, req, retry);
      if (st) return std::unique_ptr<QueryStream>(std::move(stream));
      if (!retry || attempt > 0) return Fail(st.error());
    }
  }

 private:
  const std::shared_ptr<connection> conn_;
  const std::shared_ptr<endpoint> ep_;
  const std::string id_;
  attachStream attach_;
  bool attached_ = false;
};

}  // namespace

Result<std::unique_ptr<Session>> NewQuerySession(const Context& ctx, const std::shared_ptr<connection>& conn) {
  std::shared_ptr<endpoint> ep = conn->Pick();
  Ydb::Query::CreateSessionRequest req;
  Ydb::Query::CreateSessionResponse resp;
  Status st = conn->Unary(ctx, *ep, [&](grpc::ClientContext& c) { return ep->query->CreateSession(&c, req, &resp); });
  if (st) st = wire::CheckStatus(resp.status(), resp.issues());
  if (!st) return Fail(st.error());
  auto session = std::make_unique<grpcSession>(conn, ep, resp.session_id());
  // On failure the session is deleted as it goes.
  if (Status attached = session->Attach(ctx); !attached) return Fail(attached.error());
  return std::unique_ptr<Session>(std::move(session));
}

}  // namespace pelk::db::ydb
