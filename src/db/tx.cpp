/*
 * Combines a failed transaction's error with any rollback failure, keeping the original as cause.
 */
#include "db/tx.h"

namespace pelk::db {

Error handleSqlTxError(const Rollback& rollback, const Error& err) {
  if (!rollback) return err;
  Status st = rollback();
  if (st) return err;
  return Error::WithCause(err.Text() + ". Error rollback transaction: " + st.error().Text(), err);
}

}  // namespace pelk::db
