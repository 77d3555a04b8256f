// Readable test failure output for YDB types and typed values.
#pragma once

#include <ostream>

#include "db/ydb/types.h"
#include "json/json.h"

namespace pelk::db::ydb {

inline void PrintTo(const Type& t, std::ostream* os) { *os << t.Text(); }

inline void PrintTo(const TypedValue& v, std::ostream* os) {
  *os << v.type.Text() << "(" << (v.IsNull() ? "NULL" : json::FormatV(ToValue(v))) << ")";
}

}  // namespace pelk::db::ydb
