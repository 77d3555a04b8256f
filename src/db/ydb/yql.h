// Turning a built DML statement with "?" markers into the YQL text and named
// parameters that go to YDB.  Pure functions; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "db/ydb/client.h"
#include "db/ydb/types.h"
#include "misc/result.h"

namespace pelk::db::ydb {

// `statement` with each "?" outside string literals, quoted names and
// comments rewritten to "$p1", "$p2", ... in order.  Fails when the number
// of markers differs from `params`.
Result<std::string> numberPlaceholders(std::string_view statement, size_t params);

// The statement as sent: a PRAGMA that makes table names relative to
// `database`, one "DECLARE $pN AS <type>;" line per parameter from its
// typed value, then the statement with numbered markers; the parameters
// named "$p1", "$p2", ... in order.
Result<Query> buildQuery(std::string_view database, std::string_view statement, std::vector<TypedValue> params);

// An insert as the query builder writes it, "insert into t (a, b) values
// (?, ?), (?, ?)" with `params` row after row and `names` the column of
// each, sent with all its rows as one list parameter:
//   PRAGMA TablePathPrefix("<database>");
//   DECLARE $p1 AS List<Struct<a:Int32,b:Optional<Utf8>>>;
//   insert into t (a, b) select a, b from AS_TABLE($p1)
// so that the text is the same whatever the number of rows and whichever
// values are null (a member with a null in any row is declared Optional).
// Fails when the statement is not of that shape, or when the values of one
// column are of different types.
Result<Query> buildInsert(std::string_view database, std::string_view statement, const std::vector<std::string>& names,
                          std::vector<TypedValue> params);

}  // namespace pelk::db::ydb
