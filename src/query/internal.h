// Stages of the query builder, exposed for its tests and fuzz targets.  Not
// part of the package's contract; the endpoint uses query.h only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "misc/result.h"
#include "query/query.h"

namespace pelk::query {

using Clauses = std::vector<BuiltQueryParameter>;

// Identifier rules (the plain identifier and the table name: query.h).
// '*' or plain identifiers joined by dots, with optional spaces around.
bool isSelectExpression(std::string_view s);
// A type name of letters, digits, underscores and spaces, optionally with one
// run of digits in parentheses (varchar(20), double precision).
bool isCastType(std::string_view s);

// The filter grammar.
// The clauses of one key/value pair of the URL query.  `strict` (updates and
// deletes) refuses, with the public code "PELK054", a pair that yields no
// condition or holds an empty group member, where a read ignores them.
Result<Clauses> getQueryOptionsByInput(std::string_view key, std::string_view value, std::string_view dbType,
                                       bool strict = false);
// The grammar over one clause text.
Result<Clauses> parseQueryOptions(std::string_view text, std::string_view dbType);
// The members of a parenthesised, comma-separated list (views into `text`).
std::vector<std::string_view> tokenizeSubQueries(std::string_view text);

// Select list, order list, limit and offset over decoded URL values.
// A dotted select item must be qualified by `table`, the statement's own.
Result<std::string> getSelectResultColumns(const UrlValues& values, std::string_view table);
Result<std::string> getSelectResultColumn(std::string_view item, std::string_view table);
Result<std::string> getOrderOptions(const UrlValues& values, std::string_view dbType);
struct LimitOffset {
  std::optional<int64_t> limit;  // none: no row limit, and the offset is not read
  int64_t offset = 0;
};
// A negative limit or offset is an error.  Limit 0 reads no rows on every
// dialect.
Result<LimitOffset> getLimitOffsetFromQueryParameter(const UrlValues& values);
// Appends the dialect's row-limiting clause when there is a limit.
Status setLimitAndOffset(std::string& sql, const LimitOffset& lo, bool has_order, std::string_view dbType);
// Rewrites the first `count` '?' markers, left to right, into the dialect's
// numbered placeholders.
void setParamsPlaceholders(std::string& sql, size_t count, std::string_view dbType);

// A JSON value read from a request body, ready to bind: integers that a
// double holds exactly become doubles; larger integers and every other number
// keep their exact value (an int64 or a decimal's text).
Value jsonNumbersForBinding(Value v);

// The decoded body of an insert or update.
struct InputPayloadWithColumns {
  std::vector<Map> Rows;
  std::vector<std::string> Columns;  // every key of every row, in byte order
};
// Reads the body as JSON when the Content-Type lists application/json.
Result<InputPayloadWithColumns> getInputPayload(const Request& req);

}  // namespace pelk::query
