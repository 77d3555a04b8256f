/*
 * Implements the MeteredDB methods that count failures. Each one forwards to the inner adapter,
 * counts a failure under the code its client sees, and returns the result unchanged.
 */
#include "services/metered_db.h"

#include "misc/errors.h"

namespace pelk::services {

namespace {

// Counts a failed call under the code its client sees; `plain` for an error
// that carries no public code of its own.
void countFailure(metrics::DatasourceCounters& counters, const Error& err, std::string_view plain) {
  // A wrapper with an empty code is counted under the plain fallback, just as having no wrapper
  // is.
  const misc::ErrorWrapper* rec = misc::FindAnswer(err);
  counters.CountError(rec != nullptr && !rec->Code.empty() ? std::string_view(rec->Code) : plain);
}

}  // namespace

Status MeteredDB::ReloadCache(const Context& ctx) {
  Status s = inner_->ReloadCache(ctx);
  if (!s) countFailure(counters_, s.error(), "INTERNAL_ERROR");
  return s;
}

Result<db::ExecuteRequestResult> MeteredDB::ExecuteRequest(const Context& ctx, const db::Pairs& pairs,
                                                           const db::RpcBody& body) {
  Result<db::ExecuteRequestResult> res = inner_->ExecuteRequest(ctx, pairs, body);
  if (!res) countFailure(counters_, res.error(), "INTERNAL_ERROR");
  return res;
}

void MeteredDB::ExecuteRequestAsync(const Context& ctx, db::Pairs pairs, db::RpcBody body,
                                    std::shared_ptr<boost::asio::io_context> loop, ExecuteDone done) {
  inner_->ExecuteRequestAsync(ctx, std::move(pairs), std::move(body), std::move(loop),
                              [&counters = counters_, done = std::move(done)](Result<db::ExecuteRequestResult> res) {
                                if (!res) countFailure(counters, res.error(), "INTERNAL_ERROR");
                                // The failure is counted before done runs.
                                done(std::move(res));
                              });
}

template <typename T>
T MeteredDB::countDml(T result) {
  // DML failures fall back to PELK052, while routine calls and reloads fall back to
  // INTERNAL_ERROR.
  if (!result) countFailure(counters_, result.error(), "PELK052");
  return result;
}

Status MeteredDB::SelectQuery(const Context& ctx, const db::Statement& st) {
  return countDml(inner_->SelectQuery(ctx, st));
}

Result<int64_t> MeteredDB::InsertQuery(const Context& ctx, const db::Statement& st) {
  return countDml(inner_->InsertQuery(ctx, st));
}

Result<int64_t> MeteredDB::UpdateQuery(const Context& ctx, const db::Statement& st) {
  return countDml(inner_->UpdateQuery(ctx, st));
}

Result<int64_t> MeteredDB::DeleteQuery(const Context& ctx, const db::Statement& st) {
  return countDml(inner_->DeleteQuery(ctx, st));
}

}  // namespace pelk::services
