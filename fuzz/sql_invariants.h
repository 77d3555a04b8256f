// Checks shared by the query builder's fuzz targets: whatever the request,
// built SQL holds only names that passed the identifier rules, placeholders
// and the builder's own punctuation.
#pragma once

#include <cstdlib>
#include <string_view>

#include <re2/re2.h>

#include "query/query.h"

namespace pelk::fuzz {

// Letters, digits, '_' and '$' of accepted names; spaces, the builder's
// punctuation, and the placeholder characters '?', '$', '@', ':'.  No
// quotes, semicolons, backslashes or control characters can appear.
inline bool SqlCharactersAccepted(std::string_view sql) {
  static const RE2 re(R"([\p{L}\p{Nd}_$ (),=<>!?*.:@-]*)");
  return RE2::FullMatch(sql, re) && sql.find("--") == std::string_view::npos;
}

inline void CheckBuilt(const query::BuiltQuery& q) {
  if (!SqlCharactersAccepted(q.Query)) std::abort();
  if (!q.ParamNames.empty() && q.ParamNames.size() != q.Args.size()) std::abort();
  size_t markers = 0;
  for (char c : q.Query) markers += c == '?';
  // Dialects with numbered placeholders leave no '?' behind; the others keep
  // one per argument.
  bool numbered = q.DbType == "postgresql" || q.DbType == "mssql" || q.DbType == "oracle";
  if (markers != (numbered ? 0 : q.Args.size())) std::abort();
}

inline const char* DialectOf(unsigned char selector) {
  static const char* kDialects[] = {"postgresql", "mssql", "oracle", "firebird", "sqlite", "ydb"};
  return kDialects[selector % 6];
}

}  // namespace pelk::fuzz
