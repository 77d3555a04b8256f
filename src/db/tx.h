// Transaction error handling shared by the adapters.  Thread-safe: no state.
#pragma once

#include <functional>

#include "misc/result.h"

namespace pelk::db {

// Rolls back an open transaction.  Empty when there is no transaction.
using Rollback = std::function<Status()>;

// Ends a failed transaction.  With no transaction `err` comes back unchanged;
// otherwise the transaction is rolled back and `err` comes back unchanged, or,
// when the rollback fails too, as "<err>. Error rollback transaction: <rollback
// error>" with `err` still reachable as the cause.
Error handleSqlTxError(const Rollback& rollback, const Error& err);

}  // namespace pelk::db
