// The DML query builder: turns the URL query and body of a DML request into
// one SQL statement on one table, in the dialect of the datasource.
//
// Values from the request are never written into the SQL text: they become
// bound arguments behind placeholders.  Names from the request (table,
// columns, aliases, cast types, order terms) are written only after the
// identifier rule has accepted them: letters of any script, digits,
// underscores and dollar signs (not leading), with spaces only around them.
//
// A QueryBuilder is immutable once made; its Build operations are const and
// may be called from several threads at once.  Nothing here runs SQL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/value.h"
#include "misc/result.h"

namespace pelk::query {

// One compiled filter clause: an SQL boolean expression in which every bound
// value stands as one '?', the column each value is compared with, and the
// values in marker order.
struct BuiltQueryParameter {
  std::string Expr;
  std::vector<std::string> ParamName;
  std::vector<Value> Values;
};

// A built statement, markers already rewritten for the dialect.
struct BuiltQuery {
  std::string Table;                    // the route's table name, unchanged
  std::string Query;                    // SQL text
  std::vector<Value> Args;              // bound values in marker order
  std::vector<std::string> ParamNames;  // per argument, its column (insert: "ydb", "oracle" and "mssql" only)
  std::string DbType;                   // the builder's dialect
};

// What the builder reads from an HTTP request.
struct Request {
  std::string RawQuery;                    // URL query without the '?', still encoded
  std::optional<std::string> ContentType;  // absent means "application/octet-stream"
  std::string Body;                        // read for insert and update only
};

// The decoded URL query: keys in order of first appearance, each with all its
// values in URL order.  Pairs with a malformed percent escape are left out,
// and the first of them is kept so that a build can refuse the request
// instead of running a statement wider than the one asked for.
class UrlValues {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  // Form decoding: pairs split at '&', key and value at the first '=', '+' is
  // a space, %XX a byte.
  static UrlValues Parse(std::string_view raw);

  // All values of an exact (case-sensitive) key, or nullptr.
  const std::vector<std::string>* Get(std::string_view key) const;
  const std::vector<Entry>& Entries() const { return entries_; }
  // The first pair that could not be decoded, as it stood in the URL.
  const std::optional<std::string>& Malformed() const { return malformed_; }

 private:
  std::vector<Entry> entries_;
  std::optional<std::string> malformed_;
  std::unordered_map<std::string, size_t> index_;  // key to its entry
};

class QueryBuilder {
 public:
  // `dbType` is "postgresql", "mssql", "oracle", "firebird", "sqlite" or
  // "ydb"; any other word gets '?' placeholders and "limit"/"offset".
  QueryBuilder(Request req, std::string dbType);

  // select <list> from <table> [where ...] [order by ...] [row limit].
  // Reads "select", the filters, "order", "limit" and "offset".  A limit on
  // "mssql" without an order fails with a misc::ErrorWrapper of code
  // "PELK050" (message "Select failed"), found with misc::FindWrapper.
  Result<BuiltQuery> BuildAsSelect(std::string_view table) const;
  // insert into <table> (<sorted columns>) values (...), ... from the JSON
  // body (an object or an array of objects); "firebird" gets one tuple, which
  // the adapter runs once per row.
  Result<BuiltQuery> BuildAsInsert(std::string_view table) const;
  // update <table> set <col> = ?, ... [where ...] from a JSON body holding
  // one object (or an array of exactly one).  Without any filter key every
  // row is updated; a filter key that holds no condition is refused.
  Result<BuiltQuery> BuildAsUpdate(std::string_view table) const;
  // delete from <table> [where ...].  Without any filter key every row is
  // deleted; a filter key that holds no condition is refused.
  Result<BuiltQuery> BuildAsDelete(std::string_view table) const;

  // Every build error is a plain error whose text is the cause to show under
  // "PELK051", except these misc::ErrorWrapper refusals, which are answered
  // as they are: "PELK009" (a pair of the URL query that cannot be decoded),
  // "PELK054" (an update or delete filter that holds no condition: an empty
  // value, an empty group member) and "PELK055" (limit, offset or order on an
  // update or delete).  "PELK050" (above) is shown as PELK051's cause.

  // The first value of an exact key, or "".
  std::string getQueryParameter(std::string_view key) const;
  // All values of an exact key, or an empty list.
  std::vector<std::string> getQueryParameters(std::string_view key) const;
  // The filter clauses of the URL query, or the first error met.
  Result<std::vector<BuiltQueryParameter>> getQueryOptions() const;

  const std::string& dbType() const { return db_type_; }

 private:
  // getQueryOptions; `strict` for updates and deletes (see getQueryOptionsByInput).
  Result<std::vector<BuiltQueryParameter>> collectFilters(bool strict) const;

  Request req_;
  UrlValues values_;
  std::string db_type_;
};

QueryBuilder NewQueryBuilderFromRequest(Request req, std::string dbType);

// The names a request may use, by the identifier rule that keeps request
// text out of SQL.  One plain identifier (a column) with optional spaces around it.
bool isPlainIdentifier(std::string_view s);
// Plain identifiers joined by dots (schema.table), nothing else.
bool isTableName(std::string_view s);
// Whether a URL query key is never read as a filter: "select", "order",
// "limit", "offset", "on_conflict", in any letter case.  ("and" and "or"
// open filter groups.)
bool isReservedKey(std::string_view key);

}  // namespace pelk::query
