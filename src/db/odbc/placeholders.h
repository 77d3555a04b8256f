// Placeholders of statement texts: counting "?" and turning named
// placeholders (":name", "@name") into "?" for drivers that only bind by
// position.  Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/odbc/conn.h"
#include "misc/result.h"

namespace pelk::db::odbc {

// A statement ready for positional binding: the text with "?" only, and for
// each "?" in order the index of the bind that fills it.
struct Positioned {
  std::string sql;
  std::vector<size_t> order;
};

// The number of "?" placeholders outside string literals, quoted names and
// comments.
size_t CountPlaceholders(std::string_view sql);

// Positional binds pass through unchanged (order 0..n-1).  Named binds: each
// token of the text that is a marker (':' or '@') and a name equal to a
// bind's name, compared without regard to ASCII case, becomes "?"; other such
// tokens ("@@ROWCOUNT", T-SQL variables, "::int" casts, ":=") are left alone.
// Errors: binds that mix named and positional, a named bind that the text
// never uses, an output bind used twice.
Result<Positioned> Position(std::string_view sql, const std::vector<Bind>& binds);

// The text with each marker token (':' or '@' and a name, as Position reads
// them, outside literals, quoted names and comments) replaced by what
// `replace` returns for it; tokens for which it returns nothing stay.  Lets
// an adapter write a value's placeholder in another form (NULL, a cast, a
// renumbered marker) without reparsing SQL of its own.
std::string RewriteMarkers(std::string_view sql,
                           const std::function<std::optional<std::string>(std::string_view token)>& replace);

}  // namespace pelk::db::odbc
