// The Oracle adapter: DML with the header pairs, the tables' validation
// functions, and values bound in the type of their column.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "date_parser/date_parser.h"
#include "db/odbc/generic.h"
#include "db/odbc/placeholders.h"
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

// The column a value belongs to, without the table that may qualify it.
std::string columnOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  return catalogueName(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// Whether a validation function's answer allows the operation: a text that
// reads "1", "Y", "YES" or "TRUE" once trimmed and upper-cased.
bool allows(const std::optional<std::string>& answer) {
  if (!answer) return false;
  const std::string t = catalogueName(*answer);
  return t == "1" || t == "Y" || t == "YES" || t == "TRUE";
}

// A text that is a number as JSON writes one: it then binds as an exact
// number, which Oracle compares without its session's decimal separator.
bool isNumberText(std::string_view s) {
  if (s.empty() || !(s.front() == '-' || std::isdigit(static_cast<unsigned char>(s.front())))) return false;
  return json::Valid(s);
}

// Date and time texts bound as fixed-format text and converted in the
// statement, so that neither the session's formats nor a conversion of the
// column come into play.  A zone-less column (DATE, TIMESTAMP) takes the
// instant in UTC, as the adapter reads such columns back, so that
// 10:00+03:00 is stored as 07:00 and not as 10:00Z; a zoned column keeps
// the offset.
constexpr const char* kDateFormat = "'YYYY-MM-DD HH24:MI:SS'";
constexpr const char* kZonedFormat = "'YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM'";

std::string wallClock(const TimePoint& t, bool fraction) {
  using namespace std::chrono;
  const sys_seconds at{seconds{t.unix_seconds + t.offset_seconds}};
  std::string out = fmt::format("{:%Y-%m-%d %H:%M:%S}", at);
  if (fraction) out += fmt::format(".{:09}", t.nanos);
  return out;
}

std::string zoned(const TimePoint& t) {
  const int32_t off = t.offset_seconds;
  const int32_t a = off < 0 ? -off : off;
  return wallClock(t, true) + fmt::format(" {}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

// One value as its placeholder `marker` is to be sent: what stands in the
// text and the bind, if any.
struct boundValue {
  std::string text;
  std::optional<odbc::Bind> bind;
};

boundValue bindValue(const std::string& marker, const Value& v, const std::string& type) {
  if (v.IsNull()) return {"NULL", std::nullopt};  // the literal takes the column's type
  odbc::Bind b = odbc::Bind::Named(marker, v);
  if (!v.IsString() || type.empty()) return {marker, std::move(b)};
  const std::string& s = v.AsString();
  const bool zoned_column = type.starts_with("TIMESTAMP") && type.find("TIME ZONE") != std::string::npos;
  if (type == "DATE" || type.starts_with("TIMESTAMP")) {
    Result<TimePoint> t = date_parser::ParseAny(s);
    if (!t) return {marker, std::move(b)};
    if (zoned_column) {
      b.value = zoned(*t);
      return {fmt::format("TO_TIMESTAMP_TZ({}, {})", marker, kZonedFormat), std::move(b)};
    }
    const TimePoint utc{t->unix_seconds, t->nanos, 0};
    if (type == "DATE") {
      b.value = wallClock(utc, false);
      return {fmt::format("TO_DATE({}, {})", marker, kDateFormat), std::move(b)};
    }
    b.value = utc;  // a TIMESTAMP bind, the column's own type
    return {marker, std::move(b)};
  }
  if (type == "NUMBER" || type == "FLOAT" || type == "BINARY_FLOAT" || type == "BINARY_DOUBLE") {
    if (isNumberText(s)) b.value = Decimal{s};
    return {marker, std::move(b)};
  }
  // Text in the database's character set where the column holds it, so
  // that comparing the column converts the value, not the column.
  if (type == "VARCHAR2" || type == "CHAR" || type == "CLOB" || type == "LONG") b.text_as = odbc::TextAs::kDatabase;
  return {marker, std::move(b)};
}

}  // namespace

Result<std::shared_ptr<const OracleDB::ColumnTypes>> OracleDB::columnTypes(const Context& ctx, odbc::Conn& conn,
                                                                           const std::string& table) {
  const std::string key = catalogueName(table);
  {
    std::shared_lock lock(columnsMu_);
    if (auto it = columnTypes_.find(key); it != columnTypes_.end()) return it->second;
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
    return std::make_shared<const ColumnTypes>();  // no table the dictionary can tell about
  }
  auto found = std::make_shared<ColumnTypes>();
  Status read = odbc::forEachRow(ctx, conn, sql, binds, [&](const RowSet& row) -> Status {
    Result<std::optional<std::string>> name = odbc::textOf(row.Column(0));
    Result<std::optional<std::string>> type = odbc::textOf(row.Column(1));
    if (!name || !type) return Fail("column row cannot be read");
    if (*name && *type) (*found)[**name] = **type;
    return Ok();
  });
  if (!read) return Fail(Error::Wrap(fmt::format("read columns of {}", json::Quote(table)), read.error()));
  // Only tables that exist are kept, so that requests naming made-up tables
  // cannot make the cache grow.
  if (!found->empty()) {
    std::unique_lock lock(columnsMu_);
    if (columnTypes_.size() >= kTablesKept) columnTypes_.clear();
    columnTypes_[key] = found;
  }
  return std::shared_ptr<const ColumnTypes>(std::move(found));
}

Result<std::vector<OracleDB::boundStatement>> OracleDB::typedStatements(const Context& ctx, odbc::Conn& conn,
                                                                         const Statement& st, bool per_row) {
  // Only texts are bound by their column's type: other values never cost
  // the dictionary read.
  std::shared_ptr<const ColumnTypes> types = std::make_shared<const ColumnTypes>();
  const bool texts = std::any_of(st.Args.begin(), st.Args.end(), [](const Value& v) { return v.IsString(); });
  if (texts && st.ParamNames.size() == st.Args.size()) {
    Result<std::shared_ptr<const ColumnTypes>> read = columnTypes(ctx, conn, st.Table);
    if (!read) return Fail(read.error());
    types = std::move(*read);
  }
  // The values that fill one run of the statement's ":N" placeholders: all
  // of them, or for an insert the next row's (the builder writes one tuple).
  size_t per_run = st.Args.size();
  if (per_row) {
    per_run = 0;
    odbc::RewriteMarkers(st.Query, [&](std::string_view) -> std::optional<std::string> {
      ++per_run;
      return std::nullopt;
    });
    if (per_run == 0 || st.Args.size() % per_run != 0) {
      return Fail(fmt::format("insert into {}: {} values do not fill rows of {}", json::Quote(st.Table),
                              st.Args.size(), per_run));
    }
  }
  std::vector<boundStatement> out;
  for (size_t first = 0; first == 0 || first < st.Args.size(); first += per_run) {
    boundStatement run;
    run.sql = odbc::RewriteMarkers(st.Query, [&](std::string_view token) -> std::optional<std::string> {
      size_t n = 0;
      auto [end, ec] = std::from_chars(token.data() + 1, token.data() + token.size(), n);
      if (ec != std::errc() || end != token.data() + token.size() || n == 0 || n > per_run) return std::nullopt;
      const size_t i = first + n - 1;
      std::string type;
      if (i < st.ParamNames.size()) {
        if (auto it = types->find(columnOf(st.ParamNames[i])); it != types->end()) type = it->second;
      }
      boundValue b = bindValue(std::string(token), st.Args[i], type);
      if (b.bind) run.binds.push_back(std::move(*b.bind));
      return b.text;
    });
    out.push_back(std::move(run));
    if (per_run == 0) break;
  }
  return out;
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
                        const std::function<Status(odbc::Conn&, const std::vector<boundStatement>&)>& run) {
  const bool per_row = std::string_view(operation) == "INSERT";
  // A cancelled context cancels the running statement (SQLCancel in the
  // layer) and the transaction is rolled back.
  return odbc::inTransaction(ctx, *pool_, [&](odbc::Conn& conn) -> Status {
    Result<std::vector<boundStatement>> statements = typedStatements(ctx, conn, st, per_row);
    if (!statements) return Fail(statements.error());
    if (Status s = oracle::storePairs(ctx, conn, st.HeaderPairs); !s) return s;
    if (Status s = validate(ctx, conn, st.Table, operation); !s) return s;
    return run(conn, *statements);
  });
}

Status OracleDB::SelectQuery(const Context& ctx, const Statement& st) {
  return runDml(ctx, st, "SELECT", [&](odbc::Conn& conn, const std::vector<boundStatement>& statements) {
    return odbc::streamQuery(ctx, conn, statements.front().sql, statements.front().binds, *st.Writer);
  });
}

namespace {

// Rows of an insert sent in one PL/SQL block, at most: a block of many rows
// costs one round trip instead of one per row, and stays small to compile.
constexpr size_t kBlockRows = 100;
constexpr size_t kBlockBinds = 1000;

// Whether a row's values all fit a bind inside PL/SQL (a longer one goes in
// a plain INSERT of its own, where a LOB column takes any size).
bool fitsPlsql(const std::vector<odbc::Bind>& binds) {
  return std::none_of(binds.begin(), binds.end(),
                      [](const odbc::Bind& b) { return oracle::plsqlBlock::TooLong(b.value); });
}

// The rows as blocks "DECLARE pelk_rows ... BEGIN INSERT ...; pelk_rows :=
// pelk_rows + SQL%ROWCOUNT; ... :pelk_rows := pelk_rows; END;", each row's
// placeholders renumbered after the rows before it; the count comes back in
// the last bind.  A row alone stays the plain INSERT.
std::vector<OracleDB::boundStatement> insertBlocks(std::vector<OracleDB::boundStatement> rows) {
  std::vector<OracleDB::boundStatement> out;
  size_t r = 0;
  while (r < rows.size()) {
    size_t end = r, binds = 0;
    while (end < rows.size() && end - r < kBlockRows && fitsPlsql(rows[end].binds) &&
           (end == r || binds + rows[end].binds.size() <= kBlockBinds)) {
      binds += rows[end++].binds.size();
    }
    if (end - r <= 1) {
      out.push_back(std::move(rows[r]));
      r = std::max(end, r + 1);
      continue;
    }
    OracleDB::boundStatement block;
    block.sql = "DECLARE pelk_rows PLS_INTEGER := 0; BEGIN";
    size_t offset = 0;
    for (; r < end; ++r) {
      std::map<std::string, std::string> renamed;
      for (odbc::Bind& b : rows[r].binds) {
        std::string name = fmt::format(":{}", ++offset);
        renamed[b.name] = name;
        b.name = std::move(name);
        block.binds.push_back(std::move(b));
      }
      block.sql += " " + odbc::RewriteMarkers(rows[r].sql, [&](std::string_view token) -> std::optional<std::string> {
        auto it = renamed.find(std::string(token));
        if (it == renamed.end()) return std::nullopt;
        return it->second;
      });
      block.sql += "; pelk_rows := pelk_rows + SQL%ROWCOUNT;";
    }
    block.sql += " :pelk_rows := pelk_rows; END;";
    block.binds.push_back(odbc::Bind::Out(odbc::OutKind::kNumber, 0, ":pelk_rows"));
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace

Result<int64_t> OracleDB::changeQuery(const Context& ctx, const Statement& st, const char* operation) {
  if (!st.ReturnMode.empty()) return Fail(kNoReturning);
  const bool insert = std::string_view(operation) == "INSERT";
  int64_t affected = -1;
  // An insert is one INSERT per row (Oracle before 23ai has no multi-row
  // VALUES), sent many rows to a PL/SQL block, in the one transaction.
  Status done =
      runDml(ctx, st, operation, [&](odbc::Conn& conn, const std::vector<boundStatement>& statements) -> Status {
        for (const boundStatement& s : insert ? insertBlocks(statements) : statements) {
          Result<odbc::ExecResult> r = conn.Exec(ctx, s.sql, s.binds);
          if (!r) return Fail(r.error());
          // A block counts its rows itself; the driver's count of a block is not theirs.
          int64_t n = r->affected;
          if (!r->out.empty()) n = r->out.back().IsNumber() ? static_cast<int64_t>(r->out.back().ToDouble()) : -1;
          if (n >= 0) affected = std::max<int64_t>(affected, 0) + n;
        }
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
