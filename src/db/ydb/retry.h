// The retrier of YDB operations: runs an operation again on the failures YDB
// documents as retryable, with back-off, until it succeeds, fails for good,
// runs out of attempts or its context ends.
//
// Stateless functions; safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>

#include "misc/context.h"
#include "misc/result.h"

namespace pelk::db::ydb {

struct RetrySettings {
  int max_attempts = 10;
  // Back-off before attempt n (n >= 1 retries) is a random wait between half
  // and all of min(slot * 2^(n-1), ceiling).
  std::chrono::milliseconds fast_slot{5};
  std::chrono::milliseconds fast_ceiling{500};
  std::chrono::milliseconds slow_slot{500};
  std::chrono::milliseconds slow_ceiling{5000};
};

enum class Backoff { kNone, kFast, kSlow };

struct RetryDecision {
  bool retry = false;
  Backoff backoff = Backoff::kNone;
  // The session the attempt ran on is unusable: take another one.
  bool new_session = false;
};

// What to do after `err`, found by the status of the ClientError in its
// chain.  ABORTED and UNAVAILABLE are retried after a fast back-off,
// OVERLOADED and CLIENT_RESOURCE_EXHAUSTED after a slow one; BAD_SESSION and
// SESSION_EXPIRED at once and SESSION_BUSY after a fast back-off, each on a
// new session; UNDETERMINED and TRANSPORT_UNAVAILABLE (which may have been
// applied) only when the operation is idempotent, the latter on a new
// session.  Errors without a ClientError and every other status are not
// retried.
RetryDecision classify(const Error& err, bool idempotent);

// `err` marked as not to be retried, whatever its status; its text and
// chain are unchanged.  Used once a result has been partly delivered.
Error Final(const Error& err);

// Runs `op` until it succeeds, fails with an error marked Final or
// `classify` says stop, at most max_attempts times.  Returns the last attempt's error; when `ctx` has ended before an
// attempt or ends during a back-off, the context's error.
Status Retry(const Context& ctx, const RetrySettings& settings, bool idempotent, const std::function<Status()>& op);

}  // namespace pelk::db::ydb
