// The Firebird adapter: DML statements and their validation.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "db/claims.h"
#include "db/firebird/firebird_db.h"
#include "db/rows.h"
#include "db/tx.h"
#include "json/json.h"
#include "misc/errors.h"

namespace pelk::db {

using fb::Conn;

namespace {

constexpr const char* kNoReturning = "returning data is not supported for this datasource type";

// A validation function's answer allows the operation when it reads, trimmed
// and upper-cased, as "1", "Y", "YES" or "TRUE"; NULL and anything else refuse.
bool allows(const Value& v) {
  std::string text;
  if (v.IsBool()) return v.AsBool();
  if (v.IsInt()) text = std::to_string(v.AsInt());
  if (v.IsDecimal()) text = v.AsDecimal().text;
  if (v.IsString()) text = v.AsString();
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text == "1" || text == "Y" || text == "YES" || text == "TRUE";
}

std::vector<const Value*> pointers(const std::vector<Value>& args, size_t from, size_t count) {
  std::vector<const Value*> out;
  out.reserve(count);
  for (size_t i = from; i < from + count; ++i) out.push_back(&args[i]);
  return out;
}

}  // namespace

Status FirebirdDB::validateDml(const Context& ctx, Conn& conn, const std::string& table, const std::string& operation) {
  // The function follows the table under any spelling of its name.
  auto routine = names_.ValidatorFor(ctx, table);
  if (!routine) return Fail(routine.error());
  if (routine->empty()) return Ok();
  // The function's name is the operator's, from the configuration.
  auto stmt = conn.Prepare(ctx, fmt::format("SELECT {}(?) FROM RDB$DATABASE", *routine), true);
  Value op(operation);
  std::vector<Value> row;
  Status s = stmt ? (*stmt)->Execute(ctx, {&op}, &row) : Status(Fail(stmt.error()));
  if (!s) return Fail(misc::internalError("PELK024", "Error execute validation procedure", s.error()));
  if (row.empty() || !allows(row.front())) {
    return Fail(misc::badRequestError(
        "PELK016", "Error in routine", "",
        Error(fmt::format("DML operation {} on table {} is not allowed", operation, json::Quote(table)))));
  }
  return Ok();
}

Result<int64_t> FirebirdDB::runDml(const Context& ctx, const Statement& st, const std::string& operation) {
  const bool select = operation == "SELECT";
  const bool insert = operation == "INSERT";
  if (!select && !st.ReturnMode.empty()) return Fail(kNoReturning);
  size_t per_row = st.Args.size();
  if (insert) {
    if (st.Args.empty()) return 0;
    per_row = static_cast<size_t>(std::count(st.Query.begin(), st.Query.end(), '?'));
    if (per_row == 0) {
      return Fail(fmt::format("firebird insert: no placeholders in query for table {}", json::Quote(st.Table)));
    }
    if (st.Args.size() % per_row != 0) {
      return Fail(fmt::format("firebird insert: values count {} is not divisible by placeholders per row {}",
                              st.Args.size(), per_row));
    }
  }
  const size_t rows = per_row == 0 ? 1 : st.Args.size() / per_row;

  Result<ConnPool::Lease> lease = begin(ctx);
  if (!lease) return Fail(misc::internalError("PELK017", "Error start transaction", lease.error()));
  Conn& conn = **lease;
  auto fail = [&](const Error& e) { return Fail(handleSqlTxError([&conn] { return conn.Rollback(); }, e)); };

  // Of the request's pairs only the caller's claims are kept for DML, so
  // that validation functions, triggers and views can read them.
  if (const Pair* claims = ClaimsPair(st.HeaderPairs)) {
    if (Status s = storePairs(ctx, conn, {*claims}); !s) return fail(s.error());
  }
  if (Status s = validateDml(ctx, conn, st.Table, operation); !s) return fail(s.error());
  auto stmt = conn.Prepare(ctx, st.Query, false);
  if (!stmt) return fail(stmt.error());

  if (select) {
    if (Status s = (*stmt)->Open(ctx, pointers(st.Args, 0, st.Args.size())); !s) return fail(s.error());
    fb::fbRows cursor(**stmt, ctx, std::vector<std::string>((*stmt)->Columns().size(), "UNKNOWN"));
    Status streamed = streamRows(cursor, *st.Writer);
    (*stmt)->CloseCursor();
    if (!streamed) return fail(streamed.error());
    if (Status c = conn.Commit(); !c) return fail(c.error());
    return 0;
  }

  int64_t total = 0;
  for (size_t r = 0; r < rows; ++r) {
    Status s = (*stmt)->Execute(ctx, pointers(st.Args, r * per_row, per_row));
    Result<int64_t> n = s ? (*stmt)->Affected() : Result<int64_t>(Fail(s.error()));
    if (!n) {
      if (insert && rows > 1) {
        return fail(
            Error::Wrap(fmt::format("firebird insert: exec row batch for table {}", json::Quote(st.Table)), n.error()));
      }
      return fail(n.error());
    }
    total += *n;
  }
  if (Status c = conn.Commit(); !c) {
    return fail(insert && rows > 1 ? Error::Wrap("firebird insert: commit transaction", c.error()) : c.error());
  }
  return total;
}

Status FirebirdDB::SelectQuery(const Context& ctx, const Statement& st) {
  if (st.Writer == nullptr) return Fail("select needs a row writer");
  Result<int64_t> r = runDml(ctx, st, "SELECT");
  if (!r) return Fail(r.error());
  return Ok();
}

Result<int64_t> FirebirdDB::InsertQuery(const Context& ctx, const Statement& st) { return runDml(ctx, st, "INSERT"); }

Result<int64_t> FirebirdDB::UpdateQuery(const Context& ctx, const Statement& st) { return runDml(ctx, st, "UPDATE"); }

Result<int64_t> FirebirdDB::DeleteQuery(const Context& ctx, const Statement& st) { return runDml(ctx, st, "DELETE"); }

}  // namespace pelk::db
