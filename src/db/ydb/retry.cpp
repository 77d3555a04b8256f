/*
 * Runs an operation repeatedly. Retry calls it and stops on success or on an error whose chain
 * holds the FinalError node that Final adds. Otherwise it asks classify whether to go on and how.
 * Between attempts, Delay picks a jittered exponential wait and Sleep waits it out, ending early
 * when the context stops or reaches its deadline.
 */
#include "db/ydb/retry.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>

#include "db/ydb/status.h"

namespace pelk::db::ydb {
namespace {

// Carries its cause's text unchanged; only its presence in a chain matters.
class FinalError final : public ErrorNode {
 public:
  explicit FinalError(std::shared_ptr<const ErrorNode> cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_->Text(); }
  std::shared_ptr<const ErrorNode> Cause() const override { return cause_; }

 private:
  std::shared_ptr<const ErrorNode> cause_;
};

// The wait doubles from the slot up to the ceiling. With the fast defaults, retry 3 gives min(500,
// 5*4) = 20 ms, jittered to 10..20 ms, and retry 8 gives 5*128 = 640, capped at 500. The exponent
// stops at 20.
std::chrono::milliseconds Delay(const RetrySettings& s, Backoff backoff, int retry) {
  if (backoff == Backoff::kNone) return std::chrono::milliseconds(0);
  auto slot = backoff == Backoff::kFast ? s.fast_slot : s.slow_slot;
  auto ceiling = backoff == Backoff::kFast ? s.fast_ceiling : s.slow_ceiling;
  auto full = std::min(ceiling, slot * (int64_t{1} << std::min(retry - 1, 20)));
  // A full wait of 0 or 1 ms has no room for jitter and is returned as it is.
  if (full.count() <= 1) return full;
  // Jitter spreads the retries of many requests that failed together.
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> half(full.count() / 2, full.count());
  return std::chrono::milliseconds(half(rng));
}

// Sleeps for `d` unless the context ends first; false when it ended.
bool Sleep(const Context& ctx, std::chrono::milliseconds d) {
  if (d.count() > 0) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto until = std::min(Context::Clock::now() + d, ctx.Deadline());
    // The predicate never holds, so only the stop token or the earlier of the delay and the
    // deadline ends the wait.
    cv.wait_until(lock, ctx.StopToken(), until, [] { return false; });
  }
  return !ctx.Done();
}

}  // namespace

RetryDecision classify(const Error& err, bool idempotent) {
  const ClientError* e = err.Find<ClientError>();
  if (e == nullptr) return {};
  switch (e->Code()) {
    case StatusCode::kAborted:
    case StatusCode::kUnavailable: return {true, Backoff::kFast, false};
    case StatusCode::kOverloaded:
    case StatusCode::kClientResourceExhausted: return {true, Backoff::kSlow, false};
    case StatusCode::kBadSession:
    case StatusCode::kSessionExpired: return {true, Backoff::kNone, true};
    case StatusCode::kSessionBusy: return {true, Backoff::kFast, true};
    case StatusCode::kUndetermined: return {idempotent, Backoff::kFast, false};
    case StatusCode::kTransportUnavailable: return {idempotent, Backoff::kFast, true};
    default: return {};
  }
}

Error Final(const Error& err) { return Error(std::make_shared<FinalError>(err.Node())); }

Status Retry(const Context& ctx, const RetrySettings& settings, bool idempotent, const std::function<Status()>& op) {
  if (ctx.Done()) return Fail(ctx.Err());
  for (int attempt = 1;; ++attempt) {
    Status st = op();
    if (st) return st;
    if (st.error().Find<FinalError>() != nullptr) return st;
    RetryDecision next = classify(st.error(), idempotent);
    // After attempt n fails, the back-off uses retry number n, so the first wait is one slot
    // before jitter.
    if (!next.retry || attempt >= settings.max_attempts) return st;
    if (!Sleep(ctx, Delay(settings, next.backoff, attempt))) return Fail(ctx.Err());
  }
}

}  // namespace pelk::db::ydb
