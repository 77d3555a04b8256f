// Statement assembly: select list, filters, order, row limit and placeholders
// in the dialect of each database kind.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "json/json.h"
#include "logger/logger.h"
#include "misc/errors.h"
#include "misc/ascii.h"
#include "query/internal.h"

namespace pelk::query {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::string_view FirstValue(const UrlValues& values, std::string_view key) {
  const auto* v = values.Get(key);
  return v == nullptr || v->empty() ? std::string_view() : std::string_view(v->front());
}

// The order word table (exact keys).
std::optional<std::string_view> OrderWord(std::string_view part) {
  if (part == "nullslast") return "nulls last";
  if (part == "nullsfirst") return "nulls first";
  return std::nullopt;
}

bool IsDirection(std::string_view part) {
  return misc::EqualsIgnoringCase(part, "asc") || misc::EqualsIgnoringCase(part, "desc");
}

// A term with a nulls word.  T-SQL has no NULLS FIRST/LAST: there NULLs sort
// first or last by a CASE written before the column.  Nor has YQL: there a
// Bool written before the column does it (false sorts before true).
std::string NullsTerm(std::string_view column, std::string_view direction, std::string_view word,
                      std::string_view dbType) {
  bool last = word == "nulls last";
  std::string order_nulls;
  if (dbType == "ydb") {
    order_nulls = fmt::format("{} is {}null", column, last ? "" : "not ");
  } else if (dbType == "mssql") {
    order_nulls = fmt::format("case when {} is null then {} else {} end", column, last ? 1 : 0, last ? 0 : 1);
  } else {
    return direction.empty() ? fmt::format("{} {}", column, word) : fmt::format("{} {} {}", column, direction, word);
  }
  return direction.empty() ? fmt::format("{}, {}", order_nulls, column)
                           : fmt::format("{}, {} {}", order_nulls, column, direction);
}

Result<std::string> OrderTerm(std::string_view term, std::string_view dbType) {
  auto fail = [&] { return Fail(fmt::format("invalid order by clause: {}", term)); };
  // Spaces may stand around a term, not inside its parts.
  std::vector<std::string_view> parts = Split(Trim(term), '.');
  if (parts.size() > 3 || !isPlainIdentifier(parts[0])) return fail();
  if (parts.size() == 1) return std::string(parts[0]);
  if (parts.size() == 2) {
    if (auto word = OrderWord(parts[1])) return NullsTerm(parts[0], "", *word, dbType);
    if (!IsDirection(parts[1])) return fail();
    return fmt::format("{} {}", parts[0], parts[1]);
  }
  auto word = OrderWord(parts[2]);
  if (!IsDirection(parts[1]) || !word) return fail();
  return NullsTerm(parts[0], parts[1], *word, dbType);
}

// Whether a dotted select expression is qualified by the statement's own
// table (table.column, or schema.table.column for a table named with its
// schema).  Anything else could name a function of another package or a
// sequence, which a read must not run.
bool QualifiedByTable(std::string_view expr, std::string_view table) {
  expr = Trim(expr);
  size_t dot = expr.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string_view qualifier = expr.substr(0, dot);
  std::string_view bare = table.substr(table.rfind('.') + 1);
  return misc::EqualsIgnoringCase(qualifier, table) || misc::EqualsIgnoringCase(qualifier, bare);
}

// A changing statement reads no row limit and no order: ignoring them would
// change more rows than the client meant, so they are refused.
Status CheckNoRowLimit(const UrlValues& values, std::string_view statement) {
  for (const auto& [key, unused] : values.Entries()) {
    for (std::string_view word : {"limit", "offset", "order"}) {
      if (misc::EqualsIgnoringCase(key, word)) {
        const misc::publicErrorText* t = misc::LookupPublic("PELK055");
        return Fail(misc::badRequestError(
            "PELK055", t->message, t->hint,
            Error(fmt::format("{} does not apply to {}", json::Quote(key), statement))));
      }
    }
  }
  return Ok();
}

// A URL query with a pair that cannot be decoded is refused whole: dropping
// the pair would run a statement other than the one asked for.
Status CheckDecoded(const UrlValues& values) {
  if (!values.Malformed()) return Ok();
  return Fail(misc::badRequestError("PELK009", "Error parse urlencoded request", "",
                                    Error(fmt::format("invalid URL escape in {}", json::Quote(*values.Malformed())))));
}

// A decimal 64-bit integer with an optional sign, nothing around it.
Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec == std::errc::result_out_of_range) return Fail(fmt::format("parsing {}: value out of range", json::Quote(s)));
  bool signed_twice = digits.size() != s.size() && digits.starts_with('-');
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || signed_twice) {
    return Fail(fmt::format("parsing {}: invalid syntax", json::Quote(s)));
  }
  return v;
}

Status CheckTable(std::string_view table) {
  if (isTableName(table)) return Ok();
  return Fail(fmt::format("invalid table name: {}", json::Quote(table)));
}

// The table as the statement names it.  In YQL a table below a directory
// is named by its path, quoted: schema.table is `schema/table`.
std::string TableRef(std::string_view table, std::string_view dbType) {
  if (dbType != "ydb" || table.find('.') == std::string_view::npos) return std::string(table);
  std::string path(table);
  std::replace(path.begin(), path.end(), '.', '/');
  return "`" + path + "`";
}

void AppendWhere(std::string& sql, const std::vector<BuiltQueryParameter>& clauses, BuiltQuery& q) {
  if (clauses.empty()) return;
  sql += " where ";
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) sql += " and ";
    sql += clauses[i].Expr;
    q.ParamNames.insert(q.ParamNames.end(), clauses[i].ParamName.begin(), clauses[i].ParamName.end());
    q.Args.insert(q.Args.end(), clauses[i].Values.begin(), clauses[i].Values.end());
  }
}

// The checked table and the decoded body of an insert or update.
Result<InputPayloadWithColumns> ReadPayload(std::string_view table, const Request& req) {
  if (auto s = CheckTable(table); !s) return tl::unexpected(s.error());
  auto payload = getInputPayload(req);
  if (!payload) return payload;
  if (logger::Enabled(logger::kDebug)) logger::Debug("payload", {{"data", req.Body}});
  if (payload->Columns.empty()) return Fail("no columns to insert");
  return payload;
}

}  // namespace

Result<std::string> getSelectResultColumn(std::string_view item, std::string_view table) {
  auto fail = [&] { return Fail(fmt::format("invalid select item: {}", json::Quote(item))); };
  std::string_view expr = item;
  std::optional<std::string_view> type, alias;
  if (size_t at = expr.find("::"); at != std::string_view::npos) {
    type = expr.substr(at + 2);
    expr = expr.substr(0, at);
  }
  if (size_t at = expr.find(':'); at != std::string_view::npos) {
    alias = expr.substr(at + 1);
    expr = expr.substr(0, at);
  }
  if (!isSelectExpression(expr) || (alias && !isPlainIdentifier(*alias)) || (type && !isCastType(*type))) {
    return fail();
  }
  if (!QualifiedByTable(expr, table)) {
    return Fail(fmt::format("select item {} is not a column of {}", json::Quote(item), json::Quote(table)));
  }
  if (Trim(expr) == "*") {
    if (alias || type) return fail();  // "* as x" is not SQL anywhere
    return std::string(item);
  }
  if (type) {
    // Without an alias the cast keeps the column's name; for t.col that is
    // col, since a dotted alias is not SQL.
    std::string_view name = alias ? *alias : expr.substr(expr.rfind('.') + 1);
    return fmt::format("cast({} as {}) as {}", expr, *type, name);
  }
  if (alias) return fmt::format("{} as {}", expr, *alias);
  return std::string(item);
}

Result<std::string> getSelectResultColumns(const UrlValues& values, std::string_view table) {
  std::string_view list = FirstValue(values, "select");
  if (list.empty()) return std::string("*");
  std::string out;
  for (std::string_view item : Split(list, ',')) {
    auto col = getSelectResultColumn(item, table);
    if (!col) return col;
    if (!out.empty()) out += ", ";
    out += *col;
  }
  return out;
}

Result<std::string> getOrderOptions(const UrlValues& values, std::string_view dbType) {
  std::string_view list = FirstValue(values, "order");
  std::string out;
  if (list.empty()) return out;
  for (std::string_view term : Split(list, ',')) {
    auto t = OrderTerm(term, dbType);
    if (!t) return t;
    if (!out.empty()) out += ", ";
    out += *t;
  }
  return out;
}

Result<LimitOffset> getLimitOffsetFromQueryParameter(const UrlValues& values) {
  LimitOffset lo;
  std::string_view limit = FirstValue(values, "limit");
  if (limit.empty()) return lo;
  auto l = ParseInt64(limit);
  if (!l) return tl::unexpected(l.error());
  // No dialect reads a negative row count the same way (some refuse it, some
  // take it as no limit): it is refused here, alike for all.
  if (*l < 0) return Fail(fmt::format("limit {} is negative", *l));
  lo.limit = *l;
  std::string_view offset = FirstValue(values, "offset");
  if (offset.empty()) return lo;
  auto o = ParseInt64(offset);
  if (!o) return tl::unexpected(o.error());
  if (*o < 0) return Fail(fmt::format("offset {} is negative", *o));
  lo.offset = *o;
  return lo;
}

Status setLimitAndOffset(std::string& sql, const LimitOffset& lo, bool has_order, std::string_view dbType) {
  if (!lo.limit) return Ok();
  const int64_t limit = *lo.limit;
  const int64_t offset = lo.offset;
  if (dbType == "mssql") {
    if (!has_order) {
      const misc::publicErrorText* t = misc::LookupPublic("PELK050");
      return Fail(misc::badRequestError("PELK050", t->message, t->hint, Error("limit and offset required order by")));
    }
    // FETCH NEXT 0 ROWS is an error in T-SQL; TOP (0) is the empty answer.
    if (limit == 0) {
      sql.replace(0, std::string_view("select ").size(), "select top (0) ");
      return Ok();
    }
    sql += fmt::format(" offset {} rows fetch next {} rows only", offset, limit);
  } else if (dbType == "oracle") {
    sql += offset == 0 ? fmt::format(" fetch first {} rows only", limit)
                       : fmt::format(" offset {} rows fetch next {} rows only", offset, limit);
  } else if (dbType == "firebird") {
    // Firebird counts rows from 1, both ends included.
    int64_t first = 0, last = 0;
    if (__builtin_add_overflow(offset, 1, &first) || __builtin_add_overflow(offset, limit, &last)) {
      return Fail(fmt::format("limit {} and offset {} out of range", limit, offset));
    }
    sql += fmt::format(" rows {} to {}", first, last);
  } else {
    sql += fmt::format(" limit {}", limit);
    if (offset != 0) sql += fmt::format(" offset {}", offset);
  }
  return Ok();
}

void setParamsPlaceholders(std::string& sql, size_t count, std::string_view dbType) {
  const char* prefix = dbType == "postgresql" ? "$" : dbType == "mssql" ? "@p" : dbType == "oracle" ? ":" : nullptr;
  if (prefix == nullptr || count == 0) return;
  std::string out;
  out.reserve(sql.size() + count * 4);
  size_t n = 0;
  for (char c : sql) {
    if (c == '?' && n < count) {
      out += prefix;
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  sql = std::move(out);
}

QueryBuilder::QueryBuilder(Request req, std::string dbType)
    : req_(std::move(req)), values_(UrlValues::Parse(req_.RawQuery)), db_type_(std::move(dbType)) {}

QueryBuilder NewQueryBuilderFromRequest(Request req, std::string dbType) {
  return QueryBuilder(std::move(req), std::move(dbType));
}

std::string QueryBuilder::getQueryParameter(std::string_view key) const { return std::string(FirstValue(values_, key)); }

std::vector<std::string> QueryBuilder::getQueryParameters(std::string_view key) const {
  const auto* v = values_.Get(key);
  return v == nullptr ? std::vector<std::string>{} : *v;
}

bool isReservedKey(std::string_view key) {
  static constexpr std::string_view kReserved[] = {"select", "order", "limit", "offset", "on_conflict"};
  for (auto r : kReserved) {
    if (misc::EqualsIgnoringCase(key, r)) return true;
  }
  return false;
}

Result<std::vector<BuiltQueryParameter>> QueryBuilder::getQueryOptions() const { return collectFilters(false); }

Result<std::vector<BuiltQueryParameter>> QueryBuilder::collectFilters(bool strict) const {
  std::vector<BuiltQueryParameter> out;
  for (const auto& [key, vals] : values_.Entries()) {
    if (isReservedKey(key)) continue;
    for (const std::string& v : vals) {
      auto clauses = getQueryOptionsByInput(key, v, db_type_, strict);
      if (!clauses) return tl::unexpected(clauses.error());
      std::move(clauses->begin(), clauses->end(), std::back_inserter(out));
    }
  }
  return out;
}

Result<BuiltQuery> QueryBuilder::BuildAsSelect(std::string_view table) const {
  if (auto s = CheckTable(table); !s) return tl::unexpected(s.error());
  if (auto s = CheckDecoded(values_); !s) return tl::unexpected(s.error());
  auto columns = getSelectResultColumns(values_, table);
  if (!columns) return tl::unexpected(columns.error());
  auto clauses = getQueryOptions();
  if (!clauses) return tl::unexpected(clauses.error());
  auto order = getOrderOptions(values_, db_type_);
  if (!order) return tl::unexpected(order.error());
  auto lo = getLimitOffsetFromQueryParameter(values_);
  if (!lo) return tl::unexpected(lo.error());

  BuiltQuery q{std::string(table), {}, {}, {}, db_type_};
  std::string sql = fmt::format("select {} from {}", *columns, TableRef(table, db_type_));
  AppendWhere(sql, *clauses, q);
  if (!order->empty()) sql += " order by " + *order;
  if (auto s = setLimitAndOffset(sql, *lo, !order->empty(), db_type_); !s) return tl::unexpected(s.error());
  setParamsPlaceholders(sql, q.Args.size(), db_type_);
  q.Query = std::move(sql);
  return q;
}

Result<BuiltQuery> QueryBuilder::BuildAsInsert(std::string_view table) const {
  if (auto s = CheckDecoded(values_); !s) return tl::unexpected(s.error());
  auto payload = ReadPayload(table, req_);
  if (!payload) return tl::unexpected(payload.error());
  const std::vector<std::string>& columns = payload->Columns;

  BuiltQuery q{std::string(table), {}, {}, {}, db_type_};
  std::string tuple = "(";
  for (size_t i = 0; i < columns.size(); ++i) tuple += i == 0 ? "?" : ", ?";
  tuple += ")";
  std::string column_list;
  for (const std::string& c : columns) {
    // Keys of the body are written as column names, so they pass the same
    // rule as every other name from the request.
    if (!isPlainIdentifier(c)) return Fail(fmt::format("invalid column name: {}", json::Quote(c)));
    if (!column_list.empty()) column_list += ", ";
    column_list += c;
  }
  std::string sql = fmt::format("insert into {} ({}) values ", TableRef(table, db_type_), column_list);
  // Firebird, Oracle and SQL Server get the one tuple; their adapters run it
  // once per row with the next arguments (Firebird and Oracle before 23ai
  // have no multi-row VALUES; SQL Server's would type each column by the
  // widest of its rows' values and caps rows and parameters per statement).
  bool one_tuple = db_type_ == "firebird" || db_type_ == "oracle" || db_type_ == "mssql";
  for (size_t r = 0; r < payload->Rows.size(); ++r) {
    if (!one_tuple || r == 0) sql += r == 0 ? tuple : ", " + tuple;
    const Map& row = payload->Rows[r];
    for (const std::string& c : columns) {
      auto it = row.find(c);
      q.Args.push_back(it == row.end() ? Value() : it->second);
    }
    // YDB types its arguments by column, Oracle binds texts by the column's
    // type, SQL Server counts the columns of a row: they need to know the
    // column of each value.
    if (db_type_ == "ydb" || db_type_ == "oracle" || db_type_ == "mssql") {
      q.ParamNames.insert(q.ParamNames.end(), columns.begin(), columns.end());
    }
  }
  setParamsPlaceholders(sql, q.Args.size(), db_type_);
  q.Query = std::move(sql);
  return q;
}

Result<BuiltQuery> QueryBuilder::BuildAsUpdate(std::string_view table) const {
  if (auto s = CheckDecoded(values_); !s) return tl::unexpected(s.error());
  if (auto s = CheckNoRowLimit(values_, "an update"); !s) return tl::unexpected(s.error());
  auto payload = ReadPayload(table, req_);
  if (!payload) return tl::unexpected(payload.error());
  const std::vector<std::string>& columns = payload->Columns;
  // One SET list can bind one row's values only; silently dropping the other
  // rows would lose the client's data.
  if (payload->Rows.size() > 1) {
    return Fail(fmt::format("update takes one object, the body holds {}", payload->Rows.size()));
  }

  BuiltQuery q{std::string(table), {}, {}, {}, db_type_};
  std::string sql = fmt::format("update {} set ", TableRef(table, db_type_));
  const Map& row = payload->Rows.front();
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& c = columns[i];
    if (!isPlainIdentifier(c)) return Fail(fmt::format("invalid column name: {}", json::Quote(c)));
    if (i > 0) sql += ", ";
    sql += c + " = ?";
    auto it = row.find(c);
    q.Args.push_back(it == row.end() ? Value() : it->second);
    q.ParamNames.push_back(c);
  }
  auto clauses = collectFilters(true);
  if (!clauses) return tl::unexpected(clauses.error());
  AppendWhere(sql, *clauses, q);
  setParamsPlaceholders(sql, q.Args.size(), db_type_);
  q.Query = std::move(sql);
  return q;
}

Result<BuiltQuery> QueryBuilder::BuildAsDelete(std::string_view table) const {
  if (auto s = CheckTable(table); !s) return tl::unexpected(s.error());
  if (auto s = CheckDecoded(values_); !s) return tl::unexpected(s.error());
  if (auto s = CheckNoRowLimit(values_, "a delete"); !s) return tl::unexpected(s.error());
  auto clauses = collectFilters(true);
  if (!clauses) return tl::unexpected(clauses.error());
  BuiltQuery q{std::string(table), {}, {}, {}, db_type_};
  std::string sql = fmt::format("delete from {}", TableRef(table, db_type_));
  AppendWhere(sql, *clauses, q);
  setParamsPlaceholders(sql, q.Args.size(), db_type_);
  q.Query = std::move(sql);
  return q;
}

}  // namespace pelk::query
