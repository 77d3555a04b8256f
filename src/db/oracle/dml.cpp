// The Oracle adapter: DML with the header pairs, the tables' validation
// functions and date texts read into time points for date columns.

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "date_parser/date_parser.h"
#include "db/odbc/generic.h"
#include "db/oracle/internal.h"
#include "db/oracle/oracle_db.h"
#include "json/json.h"
#include "misc/errors.h"

namespace pelk::db {
namespace {

// The most tables whose date columns are kept at once.
constexpr size_t kTablesKept = 1024;

constexpr const char* kNoReturning = "returning data is not supported for this datasource type";
constexpr const char* kUserColumns = "SELECT COLUMN_NAME, DATA_TYPE FROM USER_TAB_COLUMNS WHERE TABLE_NAME = :1";
constexpr const char* kOwnerColumns =
    "SELECT COLUMN_NAME, DATA_TYPE FROM ALL_TAB_COLUMNS WHERE OWNER = :1 AND TABLE_NAME = :2";

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// An unquoted name as Oracle stores it: upper case.
std::string catalogueName(std::string_view s) {
  std::string out = trimmed(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// DATE and the TIMESTAMP types, as USER_TAB_COLUMNS spells them
// ("TIMESTAMP(6) WITH TIME ZONE").
bool isDateType(std::string_view type) { return type == "DATE" || type.starts_with("TIMESTAMP"); }

// Whether a validation function's answer allows the operation: a text that
// reads "1", "Y", "YES" or "TRUE" once trimmed and upper-cased.
bool allows(const std::optional<std::string>& answer) {
  if (!answer) return false;
  const std::string t = catalogueName(*answer);
  return t == "1" || t == "Y" || t == "YES" || t == "TRUE";
}

}  // namespace

Result<std::shared_ptr<const OracleDB::DateColumns>> OracleDB::dateColumns(const Context& ctx, odbc::Conn& conn,
                                                                           const std::string& table) {
  const std::string key = catalogueName(table);
  {
    std::shared_lock lock(columnsMu_);
    if (auto it = dateColumns_.find(key); it != dateColumns_.end()) return it->second;
  }
  std::vector<odbc::Bind> binds;
  const char* sql = kUserColumns;
  if (size_t dot = key.find('.'); dot == std::string::npos) {
    binds.push_back(odbc::Bind::Named(":1", key));
  } else if (key.find('.', dot + 1) == std::string::npos) {
    sql = kOwnerColumns;
    binds.push_back(odbc::Bind::Named(":1", trimmed(key.substr(0, dot))));
    binds.push_back(odbc::Bind::Named(":2", trimmed(key.substr(dot + 1))));
  } else {
    return std::make_shared<const DateColumns>();  // no table the dictionary can tell about
  }
  auto found = std::make_shared<DateColumns>();
  bool any = false;
  Status read = odbc::forEachRow(ctx, conn, sql, binds, [&](const RowSet& row) -> Status {
    any = true;
    Result<std::optional<std::string>> name = odbc::textOf(row.Column(0));
    Result<std::optional<std::string>> type = odbc::textOf(row.Column(1));
    if (!name || !type) return Fail("column row cannot be read");
    if (*name && *type && isDateType(**type)) found->insert(**name);
    return Ok();
  });
  if (!read) return Fail(Error::Wrap(fmt::format("read columns of {}", json::Quote(table)), read.error()));
  // Only tables that exist are kept, so that requests naming made-up tables
  // cannot make the cache grow.
  if (any) {
    std::unique_lock lock(columnsMu_);
    if (dateColumns_.size() >= kTablesKept) dateColumns_.clear();
    dateColumns_[key] = found;
  }
  return std::shared_ptr<const DateColumns>(std::move(found));
}

Result<std::vector<odbc::Bind>> OracleDB::castValues(const Context& ctx, odbc::Conn& conn, const Statement& st) {
  std::vector<odbc::Bind> binds;
  binds.reserve(st.Args.size());
  for (size_t i = 0; i < st.Args.size(); ++i) binds.push_back(odbc::Bind::Named(fmt::format(":{}", i + 1), st.Args[i]));
  // Only a text that belongs to a DATE or TIMESTAMP column is a date: a
  // code "2024" or a phone number in a text column stays what it is.
  const bool texts = std::any_of(st.Args.begin(), st.Args.end(), [](const Value& v) { return v.IsString(); });
  if (!texts || st.ParamNames.size() != st.Args.size()) return binds;
  Result<std::shared_ptr<const DateColumns>> columns = dateColumns(ctx, conn, st.Table);
  if (!columns) return Fail(columns.error());
  if ((*columns)->empty()) return binds;
  for (size_t i = 0; i < st.Args.size(); ++i) {
    const Value& v = st.Args[i];
    if (!v.IsString() || !(*columns)->contains(catalogueName(st.ParamNames[i]))) continue;
    if (Result<TimePoint> t = date_parser::ParseAny(v.AsString()); t) binds[i].value = *t;
  }
  return binds;
}

Status OracleDB::validate(const Context& ctx, odbc::Conn& conn, const std::string& table, const char* operation) const {
  // The function follows the table under any spelling of its name.
  auto routine = names_.ValidatorFor(ctx, table);
  if (!routine) return Fail(routine.error());
  if (routine->empty()) return Ok();
  // The function's name comes from the configuration; the operation is bound.
  const std::string sql = fmt::format("SELECT {}(:1) FROM DUAL", *routine);
  auto row = odbc::queryRow(ctx, conn, sql, {odbc::Bind::Named(":1", operation)});
  if (!row) {
    if (std::optional<Error> user = misc::IsUserOracleError(row.error())) return Fail(*user);
    return Fail(misc::internalError("PELK024", "Error execute validation procedure", row.error()));
  }
  std::optional<std::string> answer;
  if (*row && !(*row)->empty()) {
    Result<std::optional<std::string>> text = odbc::textOf((**row)[0]);
    if (!text) return Fail(misc::internalError("PELK024", "Error execute validation procedure", text.error()));
    answer = std::move(*text);
  }
  if (allows(answer)) return Ok();
  return Fail(misc::badRequestError(
      "PELK016", "Error in routine", "",
      Error(fmt::format("DML operation {} on table {} is not allowed", operation, json::Quote(table)))));
}

Status OracleDB::runDml(const Context& ctx, const Statement& st, const char* operation,
                        const std::function<Status(odbc::Conn&, const std::vector<odbc::Bind>&)>& run) {
  // A cancelled context cancels the running statement (SQLCancel in the
  // layer) and the transaction is rolled back.
  return odbc::inTransaction(ctx, *pool_, [&](odbc::Conn& conn) -> Status {
    Result<std::vector<odbc::Bind>> binds = castValues(ctx, conn, st);
    if (!binds) return Fail(binds.error());
    if (Status s = oracle::storePairs(ctx, conn, st.HeaderPairs, false); !s) return s;
    if (Status s = validate(ctx, conn, st.Table, operation); !s) return s;
    return run(conn, *binds);
  });
}

Status OracleDB::SelectQuery(const Context& ctx, const Statement& st) {
  return runDml(ctx, st, "SELECT", [&](odbc::Conn& conn, const std::vector<odbc::Bind>& binds) {
    return odbc::streamQuery(ctx, conn, st.Query, binds, *st.Writer);
  });
}

Result<int64_t> OracleDB::changeQuery(const Context& ctx, const Statement& st, const char* operation) {
  if (!st.ReturnMode.empty()) return Fail(kNoReturning);
  int64_t affected = -1;
  Status done = runDml(ctx, st, operation, [&](odbc::Conn& conn, const std::vector<odbc::Bind>& binds) -> Status {
    Result<odbc::ExecResult> r = conn.Exec(ctx, st.Query, binds);
    if (!r) return Fail(r.error());
    affected = r->affected;
    return Ok();
  });
  if (!done) return Fail(done.error());
  return affected;
}

Result<int64_t> OracleDB::InsertQuery(const Context& ctx, const Statement& st) {
  return changeQuery(ctx, st, "INSERT");
}

Result<int64_t> OracleDB::UpdateQuery(const Context& ctx, const Statement& st) {
  return changeQuery(ctx, st, "UPDATE");
}

Result<int64_t> OracleDB::DeleteQuery(const Context& ctx, const Statement& st) {
  return changeQuery(ctx, st, "DELETE");
}

}  // namespace pelk::db
