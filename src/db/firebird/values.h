// Converting between `Value`s and the client library's typed buffers.
//
// Arguments are sent with their own types (integers as 64-bit integers,
// exact decimals as scaled integers, doubles, booleans, timestamps, text,
// BLOBs written through the blob API) and the server converts them to the
// placeholder's type, so nothing is lost to a text round trip.  Results come
// back as ints, exact decimal text for scaled numbers, doubles, booleans,
// time points, text, or bytes for binary data.  Stateless; thread-safe.
#pragma once

#include <ibase.h>

#include <string>
#include <string_view>

#include "json/value.h"
#include "misc/result.h"

namespace pelk::db::fb {

class Conn;

// The server's description of one placeholder.
struct paramType {
  ISC_SHORT type = 0;  // SQL_* without the nullable bit
  ISC_SHORT scale = 0;
  ISC_SHORT subtype = 0;
  ISC_SHORT len = 0;
};

// Points `var` at `v`, converted for a placeholder described as `want`.
// `store` keeps converted bytes alive until the statement has run; `ind` is
// the null indicator.  A BLOB placeholder gets a blob written in the
// connection's transaction.  Fails on a value the placeholder cannot take
// ("bind argument %d: ...").
Status bindValue(Conn& conn, size_t index, XSQLVAR& var, const paramType& want, const Value& v, std::string& store,
                 ISC_SHORT& ind);

// The value of a filled output variable (a blob is read whole in the
// connection's transaction).
Result<Value> decodeValue(Conn& conn, const XSQLVAR& var);

// An exact decimal "[-]digits[.digits]" as a 64-bit integer scaled by
// 10^-scale, when it fits (at most 18 fractional digits); false otherwise.
bool scaledDecimal(std::string_view text, int64_t& value, int& scale);
// A scaled integer as exact decimal text ("-12.50" for -1250 at scale -2).
std::string decimalText(int64_t value, int scale);

}  // namespace pelk::db::fb
