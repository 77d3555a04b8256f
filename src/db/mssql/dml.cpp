// The SQL Server adapter: DML with the request's header pairs, the tables'
// validation functions, NULL written as the literal and inserts row by row.

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "db/mssql/internal.h"
#include "db/mssql/mssql_db.h"
#include "db/odbc/generic.h"
#include "db/odbc/placeholders.h"
#include "json/json.h"
#include "misc/errors.h"

namespace pelk::db {
namespace {

using odbc::Bind;

constexpr const char* kNoReturning = "returning data is not supported for this datasource type";

// One request to SQL Server carries at most 2 100 parameters, and the
// driver's sp_executesql takes two of them for the statement text and the
// parameters' declarations.
constexpr size_t kMaxBinds = 2098;

// A statement as it is sent: a "?" for each value, in text order.
using sqlText = odbc::Batch;

// The number N of a builder's "@pN" marker, or 0 for any other token.
size_t markerNumber(std::string_view token) {
  if (token.size() < 3 || token[0] != '@' || (token[1] != 'p' && token[1] != 'P')) return 0;
  size_t n = 0;
  auto [end, ec] = std::from_chars(token.data() + 2, token.data() + token.size(), n);
  return ec == std::errc() && end == token.data() + token.size() ? n : 0;
}

// `sql` with each "@pN" marker turned into a "?" bound to args[first + N - 1],
// or into the literal NULL for a null value: a NULL bound as a parameter has
// a type of its own (varchar), which a varbinary column refuses, while the
// literal takes the column's type.
Result<sqlText> positioned(std::string_view sql, const std::vector<Value>& args, size_t first, size_t count) {
  sqlText out;
  std::optional<Error> failure;
  out.sql = odbc::RewriteMarkers(sql, [&](std::string_view token) -> std::optional<std::string> {
    const size_t n = markerNumber(token);
    if (n == 0) return std::nullopt;
    if (n > count || first + n > args.size()) {
      failure = Error(fmt::format("the statement's {} has no value", token));
      return std::nullopt;
    }
    const Value& v = args[first + n - 1];
    if (v.IsNull()) return std::string("NULL");
    out.binds.push_back(Bind::In(v));
    return std::string("?");
  });
  if (failure) return Fail(*failure);
  return out;
}

size_t markerCount(std::string_view sql) {
  size_t n = 0;
  odbc::RewriteMarkers(sql, [&](std::string_view token) -> std::optional<std::string> {
    n += markerNumber(token) > 0;
    return std::nullopt;
  });
  return n;
}

Error tooManyValues(size_t n) {
  const misc::publicErrorText* t = misc::LookupPublic("PELK065");
  return misc::badRequestError(
      "PELK065", t->message, t->hint,
      Error(fmt::format("the statement has {} values; SQL Server takes at most {} in one request", n, kMaxBinds)));
}

// The statement with all its values, refused when one request cannot carry them.
Result<sqlText> whole(const Statement& st) {
  Result<sqlText> text = positioned(st.Query, st.Args, 0, st.Args.size());
  if (text && text->binds.size() > kMaxBinds) return Fail(tooManyValues(text->binds.size()));
  return text;
}

// A multi-row insert as batches of single-row INSERTs, each batch as many
// rows as fit in one request's parameters.  Each row is a statement of its
// own because a VALUES list of several rows gives each column the type of
// the widest of its values (a float over an exact decimal, rounding it) and
// takes at most 1 000 rows.
Result<std::vector<sqlText>> insertBatches(const Statement& st) {
  const size_t per_row = markerCount(st.Query);
  if (per_row == 0 || st.Args.size() % per_row != 0) {
    return Fail(fmt::format("insert into {}: {} values do not fill rows of {}", json::Quote(st.Table),
                            st.Args.size(), per_row));
  }
  std::vector<sqlText> batches;
  for (size_t first = 0; first < st.Args.size(); first += per_row) {
    Result<sqlText> row = positioned(st.Query, st.Args, first, per_row);
    if (!row) return Fail(row.error());
    if (row->binds.size() > kMaxBinds) return Fail(tooManyValues(row->binds.size()));
    if (batches.empty() || batches.back().binds.size() + row->binds.size() > kMaxBinds) {
      batches.push_back(std::move(*row));
      continue;
    }
    sqlText& batch = batches.back();
    batch.sql += "; " + row->sql;
    std::move(row->binds.begin(), row->binds.end(), std::back_inserter(batch.binds));
  }
  return batches;
}

// Whether a validation function's answer allows the operation: true, 1, or
// a text that reads "1", "Y", "YES" or "TRUE" once trimmed and upper-cased.
bool allows(const Value& v) {
  if (v.IsBool()) return v.AsBool();
  Result<std::optional<std::string>> text = odbc::textOf(v);
  if (!text || !*text) return false;
  const std::string& raw = **text;
  size_t b = 0, e = raw.size();
  while (b < e && std::isspace(static_cast<unsigned char>(raw[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(raw[e - 1]))) --e;
  std::string t = raw.substr(b, e - b);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t == "1" || t == "Y" || t == "YES" || t == "TRUE";
}

}  // namespace

Result<std::function<Status(odbc::Conn&)>> MssqlDB::validation(const Context& ctx, const std::string& table,
                                                               const char* operation) const {
  // The function follows the table under any spelling of its name.
  auto routine = names_.ValidatorFor(ctx, table);
  if (!routine) return Fail(routine.error());
  if (routine->empty()) return nullptr;
  // The function's name comes from the configuration; the operation is bound.
  return [&ctx, &table, operation, sql = fmt::format("SELECT {}(?)", *routine)](odbc::Conn& conn) -> Status {
    auto row = odbc::queryRow(ctx, conn, sql, {odbc::Bind::In(operation)});
    if (!row) return Fail(misc::internalError("PELK024", "Error execute validation procedure", row.error()));
    if (*row && !(*row)->empty() && allows((**row)[0])) return Ok();
    return Fail(misc::badRequestError(
        "PELK016", "Error in routine", "",
        Error(fmt::format("DML operation {} on table {} is not allowed", operation, json::Quote(table)))));
  };
}

Status MssqlDB::SelectQuery(const Context& ctx, const Statement& st) {
  Result<sqlText> text = whole(st);
  if (!text) return Fail(text.error());
  auto checked = validation(ctx, st.Table, "SELECT");
  if (!checked) return Fail(checked.error());
  auto validate = std::move(*checked);
  const bool session_context = server_.SessionContext();
  auto session = [&](odbc::Conn& conn) -> Status {
    if (Status s = mssql::storePairs(ctx, conn, st.HeaderPairs, session_context, true); !s) return s;
    return validate ? validate(conn) : Ok();
  };
  // The validation function and the select see one snapshot only in a transaction.
  if (!validate) return odbc::selectQuery(ctx, *pool_, text->sql, text->binds, *st.Writer, session);
  return odbc::inTransaction(ctx, *pool_, [&](odbc::Conn& conn) -> Status {
    if (Status s = session(conn); !s) return s;
    return odbc::streamQuery(ctx, conn, text->sql, text->binds, *st.Writer);
  });
}

Result<int64_t> MssqlDB::changeQuery(const Context& ctx, const Statement& st, const char* operation) {
  if (!st.ReturnMode.empty()) return Fail(kNoReturning);
  Result<std::vector<sqlText>> batches = std::vector<sqlText>();
  if (std::string_view(operation) == "INSERT") {
    batches = insertBatches(st);
  } else if (Result<sqlText> text = whole(st); text) {
    batches->push_back(std::move(*text));
  } else {
    batches = Fail(text.error());
  }
  if (!batches) return Fail(batches.error());
  auto checked = validation(ctx, st.Table, operation);
  if (!checked) return Fail(checked.error());
  auto validate = std::move(*checked);
  return odbc::execTransaction(ctx, *pool_, *batches, true, [&](odbc::Conn& conn) -> Status {
    if (Status s = mssql::storePairs(ctx, conn, st.HeaderPairs, server_.SessionContext(), true); !s) return s;
    return validate ? validate(conn) : Ok();
  });
}

Result<int64_t> MssqlDB::InsertQuery(const Context& ctx, const Statement& st) { return changeQuery(ctx, st, "INSERT"); }

Result<int64_t> MssqlDB::UpdateQuery(const Context& ctx, const Statement& st) { return changeQuery(ctx, st, "UPDATE"); }

Result<int64_t> MssqlDB::DeleteQuery(const Context& ctx, const Statement& st) { return changeQuery(ctx, st, "DELETE"); }

}  // namespace pelk::db
