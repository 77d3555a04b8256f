// The PostgreSQL adapter: routine calls.
//
// A call is one pipeline: begin, the request's settings, the files table and
// the uploaded files, the call, the two read-backs, commit, then one sync.
// The results come back in that order and are checked one by one, so each
// failure keeps its own code; the first failure rolls the transaction back.
// The same steps run either on the caller's thread (ExecuteRequest) or on the
// server's event loop (ExecuteRequestAsync), where no thread waits while the
// database works.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "db/postgres/postgres_db.h"
#include "db/postgres/types.h"
#include "db/tx.h"
#include "misc/errors.h"

namespace pelk::db {

using pg::Params;
using pg::PgConn;

namespace {

// A context for ending a transaction after the request's own context may
// have ended.
Context cleanupContext() { return Context().WithDeadline(Context::Clock::now() + std::chrono::seconds(5)); }

bool isArrayType(const std::string& type) { return type.size() > 2 && type.ends_with("[]"); }

Error startError(const Error& cause) { return misc::internalError("PELK017", "Error start transaction", cause); }

// The arguments as the call sends them, pointing into the body.
Result<std::vector<const Value*>> normalizeArgs(const RpcBody& body) {
  std::vector<const Value*> out;
  out.reserve(body.Args.size());
  const Routine& routine = *body.Routine;
  for (size_t i = 0; i < body.Args.size(); ++i) {
    const std::string name = i < body.Pars.size() ? body.Pars[i] : "";
    const Value& v = body.Args[i];
    auto p = std::find_if(routine.Params.begin(), routine.Params.end(),
                          [&](const Parameter& x) { return x.Name == name; });
    bool found = p != routine.Params.end();
    // A list of strings is a form field's values; it stands for one value,
    // except for a VARIADIC or array parameter, which takes the whole list.
    bool form_list = v.IsList() && !v.AsList().empty() &&
                     std::all_of(v.AsList().begin(), v.AsList().end(), [](const Value& x) { return x.IsString(); });
    if ((found && (p->Variadic || isArrayType(p->Type))) || !form_list) {
      out.push_back(&v);
    } else if (v.AsList().size() == 1) {
      out.push_back(&v.AsList().front());
    } else {
      return Fail(misc::ErrRoutineParamsNotMatch(routine.Name, {name}));
    }
  }
  return out;
}

}  // namespace

// One call between its steps: what is sent, and what each result means.
struct PostgresDB::Call {
  enum Step { kBegin, kSetConfig, kFilesTable, kFileInsert, kCall, kHeaders, kStatus, kCommit };

  const Pairs* pairs = nullptr;
  const RpcBody* body = nullptr;
  bool is_function = false;
  std::string sql;
  std::vector<const Value*> args;  // into *body
  boost::container::small_vector<Step, 12> steps;
  bool create_files = false;
  Step failed_at = kBegin;

  const std::string& Name() const { return body->Routine->Name; }

  // A server error of the call itself: the routine's own message when it
  // raised a user error, otherwise the generic one of its kind.
  Error CallError(const Error& e) const {
    if (auto user = misc::IsUserPostgresError(e)) return *user;
    return is_function ? misc::ErrExecuteFunction(Name(), e) : misc::ErrExecuteProcedure(Name(), e);
  }

  // The answer to a failed preparation: a lost connection is a failed start,
  // anything else is the call's own fault (a wrong argument type, say).
  Error PrepareError(PgConn& conn, const Error& e) const {
    if (PQstatus(conn.Raw()) != CONNECTION_OK || conn.Abandoned()) return startError(e);
    return CallError(e);
  }

  static Result<Call> Plan(const Pairs& pairs, const RpcBody& body) {
    const Routine& routine = *body.Routine;
    Call call;
    call.pairs = &pairs;
    call.body = &body;
    call.is_function = routine.Type == "FUNCTION";
    if (!call.is_function && routine.Type != "PROCEDURE") {
      return Fail(misc::badRequestError("PELK016", "Error in routine", "", Error("unknown procedure type")));
    }
    auto args = normalizeArgs(body);
    if (!args) return Fail(args.error());
    call.args = std::move(*args);
    bool variadic =
        std::any_of(routine.Params.begin(), routine.Params.end(), [](const Parameter& p) { return p.Variadic; });
    std::string arg_list = variadic ? pg::buildVariadicCall(routine, body.Pars) : pg::buildNamedCall(body.Pars);
    call.sql = fmt::format("{} {}.{}({})", call.is_function ? "select" : "call", pg::quoteIdent(routine.Schema),
                           pg::quoteIdent(routine.Name), arg_list);
    return call;
  }

  // Queues every statement and the sync.  The call is prepared (`prepared`);
  // the parameter types the server gave decide how each argument is sent.
  Status Send(PgConn& conn, const pg::Prepared& prepared) {
    steps.clear();
    create_files = !conn.files_table_ready || !body->Files.empty();
    if (auto s = conn.BeginPipeline(); !s) return s;
    Params none;
    if (auto s = conn.SendPrepared(pg::kStmtBegin, none); !s) return s;
    steps.push_back(kBegin);
    auto settings = pg::SendSettings(conn, *pairs);
    if (!settings) return Fail(settings.error());
    steps.insert(steps.end(), *settings, kSetConfig);
    if (auto s = conn.SendPrepared(pg::kStmtResetResponse, none); !s) return s;
    steps.push_back(kSetConfig);
    if (create_files) {
      if (auto s = conn.SendPrepared(pg::kStmtFilesTable, none); !s) return s;
      steps.push_back(kFilesTable);
    }
    for (const File& f : body->Files) {
      Params fp;
      fp.BorrowText(f.Name);
      fp.BorrowText(f.FileName);
      fp.BorrowText(f.MimeType);
      fp.BorrowBinary(f.Content);
      if (auto s = conn.SendQuery(
              "INSERT INTO pg_temp.pelk_files(name,file_name,file_mime,file_content)\n\t\t\tVALUES($1,$2,$3,$4)", fp);
          !s) {
        return s;
      }
      steps.push_back(kFileInsert);
    }
    const std::vector<Oid>& types = prepared.param_types;
    Params call;
    for (size_t i = 0; i < args.size(); ++i) pg::AddParam(call, *args[i], i < types.size() ? types[i] : 0);
    if (auto s = conn.SendPrepared(prepared.name, call); !s) return s;
    steps.push_back(kCall);
    Params h, st;
    h.BorrowText("response.headers");
    st.BorrowText("response.status");
    if (auto s = conn.SendPrepared(pg::kStmtGetHeaders, h); !s) return s;
    steps.push_back(kHeaders);
    if (auto s = conn.SendPrepared(pg::kStmtGetStatus, st); !s) return s;
    steps.push_back(kStatus);
    if (auto s = conn.SendPrepared(pg::kStmtCommit, none); !s) return s;
    steps.push_back(kCommit);
    return conn.Sync();
  }

  // Reads the results in order.  On success the transaction is committed.
  // On failure `failed_at` names the step and the error carries its code;
  // the transaction is still to be ended (NeedsRollback).
  Result<ExecuteRequestResult> Read(const Context& ctx, PgConn& conn) {
    ExecuteRequestResult out;
    std::optional<Error> failure;
    for (Step step : steps) {
      auto r = conn.Next(ctx);
      if (!r) {
        failed_at = step;
        failure = r.error();
        break;
      }
      const PGresult* res = r->get();
      bool has_value = PQntuples(res) > 0 && PQnfields(res) > 0 && !PQgetisnull(res, 0, 0);
      if (step == kCall && is_function && has_value) out.Result = pg::DecodeCell(res, 0, 0);
      if (step == kHeaders && has_value) out.ResponseHeaders.assign(PQgetvalue(res, 0, 0), PQgetlength(res, 0, 0));
      if (step == kStatus && has_value) out.ResponseCode = std::strtoll(PQgetvalue(res, 0, 0), nullptr, 10);
    }
    if (!failure) {
      if (create_files) conn.files_table_ready = true;
      // The transaction is committed; a failure to read the end of the
      // pipeline only costs the connection.
      if (auto s = conn.EndPipeline(ctx); !s) conn.MarkBroken();
      return out;
    }
    return Fail(stepError(conn, *failure));
  }

  // After a failed Read: whether a transaction is left to roll back.
  bool NeedsRollback(PgConn& conn) const {
    if (failed_at != kBegin) return true;
    if (!conn.Abandoned()) (void)conn.EndPipeline(cleanupContext());
    return PQtransactionStatus(conn.Raw()) != PQTRANS_IDLE;
  }

 private:
  Error stepError(PgConn& conn, const Error& err) const {
    switch (failed_at) {
      case kBegin: return startError(err);
      case kSetConfig: return misc::internalError("PELK018", "Error save http request headers", err);
      case kFilesTable: return misc::internalError("PELK019", "Error create temp table pelk_files", err);
      case kFileInsert: return misc::internalError("PELK020", "Error upload files to pelk_files table", err);
      case kCall:
        // A call that the server can no longer run as prepared (its routine
        // was replaced) is prepared afresh next time.
        if (auto* d = err.Find<misc::DatabaseError>()) {
          if (d->Code.starts_with("42") || d->Code.starts_with("0A") || d->Code.starts_with("26")) {
            conn.ForgetPrepared(sql);
          }
        }
        return CallError(err);
      case kHeaders: return misc::internalError("PELK021", "Error load response headers", err);
      case kStatus: return misc::internalError("PELK022", "Error load response code", err);
      case kCommit: return misc::internalError("PELK023", "Error commit transaction", err);
    }
    return err;
  }
};

namespace pg {

Result<bool> sendRollback(PgConn& conn) {
  if (conn.Abandoned()) return false;
  if (conn.InPipeline()) {
    if (auto s = conn.EndPipeline(cleanupContext()); !s) return Fail(s.error());
  }
  if (auto s = conn.BeginPipeline(); !s) return Fail(s.error());
  Params none;
  if (auto s = conn.SendQuery("rollback", none); !s) return Fail(s.error());
  if (auto s = conn.Sync(); !s) return Fail(s.error());
  return true;
}

Status finishRollback(PgConn& conn, const Context& ctx) {
  if (auto r = conn.Next(ctx); !r) return Fail(r.error());
  return conn.EndPipeline(ctx);
}

Status rollback(PgConn& conn) {
  auto queued = sendRollback(conn);
  if (!queued) return Fail(queued.error());
  if (!*queued) return Ok();
  return finishRollback(conn, cleanupContext());
}

}  // namespace pg

Result<ExecuteRequestResult> PostgresDB::ExecuteRequest(const Context& ctx, const Pairs& pairs,
                                                        const RpcBody& body) {
  auto call = Call::Plan(pairs, body);
  if (!call) return Fail(call.error());
  auto lease = pool->Acquire(ctx);
  if (!lease) return Fail(startError(lease.error()));
  PgConn& conn = **lease;
  auto prepared = conn.Prepare(ctx, call->sql, generation_.load());
  if (!prepared) return Fail(call->PrepareError(conn, prepared.error()));
  if (auto s = call->Send(conn, **prepared); !s) return Fail(startError(s.error()));
  auto res = call->Read(ctx, conn);
  if (res || !call->NeedsRollback(conn)) return res;
  return Fail(handleSqlTxError([&conn] { return pg::rollback(conn); }, res.error()));
}

// The same steps as ExecuteRequest, each wait handed to the event loop.
class PostgresDB::AsyncCall : public std::enable_shared_from_this<AsyncCall> {
 public:
  AsyncCall(std::shared_ptr<PostgresDB> db, Context ctx, Pairs pairs, RpcBody body,
            std::shared_ptr<pg::IoContext> loop, ExecuteDone done)
      : db_(std::move(db)), ctx_(std::move(ctx)), pairs_(std::move(pairs)), body_(std::move(body)), loop_(std::move(loop)),
        done_(std::move(done)) {}

  void Start() {
    auto call = Call::Plan(pairs_, body_);
    if (!call) return Finish(Fail(call.error()));
    call_ = std::move(*call);
    auto ready = db_->pool->AcquireAsync(
        [self = shared_from_this()](Result<pg::Pool::Lease> lease) {
          // Called where a connection came back: the call goes on from the
          // connection's own loop, most often the one running right here.
          pg::IoContext* loop = lease && (*lease)->Loop() != nullptr ? (*lease)->Loop() : self->loop_.get();
          boost::asio::post(*loop, [self, lease = std::move(lease)]() mutable { self->OnLease(std::move(lease)); });
        },
        loop_.get());
    if (ready) OnLease(std::move(*ready));
  }

 private:
  PgConn& conn() { return **lease_; }

  void OnLease(Result<pg::Pool::Lease> lease) {
    if (!lease) return Finish(Fail(startError(lease.error())));
    lease_.emplace(std::move(*lease));
    // Cancelled while it waited in line: the connection goes on to the next.
    if (ctx_.Done()) return Finish(Fail(startError(ctx_.Err())));
    uint64_t generation = db_->generation_.load();
    if (const pg::Prepared* p = conn().FindPrepared(call_.sql, generation)) return SendCall(*p);
    if (auto s = conn().SendPrepare(call_.sql, generation); !s) return Finish(Fail(call_.PrepareError(conn(), s.error())));
    conn().AsyncWaitPipeline(ctx_, loop_, [self = shared_from_this()] { self->OnPrepared(); });
  }

  void OnPrepared() {
    auto prepared = conn().FinishPrepare(ctx_);
    if (!prepared) return Finish(Fail(call_.PrepareError(conn(), prepared.error())));
    SendCall(**prepared);
  }

  void SendCall(const pg::Prepared& prepared) {
    if (auto s = call_.Send(conn(), prepared); !s) return Finish(Fail(startError(s.error())));
    conn().AsyncWaitPipeline(ctx_, loop_, [self = shared_from_this()] { self->OnCallResults(); });
  }

  void OnCallResults() {
    auto res = call_.Read(ctx_, conn());
    if (res || !call_.NeedsRollback(conn())) return Finish(std::move(res));
    failure_ = res.error();
    auto queued = pg::sendRollback(conn());
    if (!queued) return FinishRolledBack(Fail(queued.error()));
    if (!*queued) return FinishRolledBack(Ok());
    conn().AsyncWaitPipeline(ctx_, loop_, [self = shared_from_this()] { self->OnRolledBack(); });
  }

  void OnRolledBack() { FinishRolledBack(pg::finishRollback(conn(), ctx_)); }

  // Ends a failed call with its error, and the rollback's when that failed too.
  void FinishRolledBack(Status rollback) {
    Finish(Fail(handleSqlTxError([&rollback] { return rollback; }, *failure_)));
  }

  void Finish(Result<ExecuteRequestResult> res) {
    // The connection goes back first: someone may be waiting for it.
    lease_.reset();
    done_(std::move(res));
  }

  std::shared_ptr<PostgresDB> db_;  // alive while its calls are
  Context ctx_;
  Pairs pairs_;
  RpcBody body_;
  std::shared_ptr<pg::IoContext> loop_;
  ExecuteDone done_;
  Call call_;
  std::optional<pg::Pool::Lease> lease_;
  std::optional<Error> failure_;
};

void PostgresDB::ExecuteRequestAsync(const Context& ctx, Pairs pairs, RpcBody body,
                                     std::shared_ptr<boost::asio::io_context> loop, ExecuteDone done) {
  std::make_shared<AsyncCall>(shared_from_this(), ctx, std::move(pairs), std::move(body), std::move(loop),
                              std::move(done))
      ->Start();
}

}  // namespace pelk::db
