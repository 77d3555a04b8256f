// The URL filter grammar from outside.  The first byte picks the dialect;
// the rest is used twice: as one clause text for the grammar, and as a raw
// URL query for SELECT and DELETE statements.  Built SQL must keep values
// out of its text and names within the identifier rule, and a DELETE asked
// with any filter key must keep a WHERE: nothing a client mistypes widens it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "query/internal.h"
#include "sql_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* dialect = pelk::fuzz::DialectOf(data[0]);
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto clauses = pelk::query::parseQueryOptions(text, dialect)) {
    for (const auto& c : *clauses) {
      size_t markers = 0;
      for (char ch : c.Expr) markers += ch == '?';
      if (markers != c.Values.size() || c.ParamName.size() != c.Values.size()) std::abort();
      for (const auto& name : c.ParamName) {
        if (!pelk::query::isPlainIdentifier(name)) std::abort();
      }
    }
  }

  auto builder = pelk::query::NewQueryBuilderFromRequest({text, std::nullopt, ""}, dialect);
  if (auto q = builder.BuildAsSelect("t")) pelk::fuzz::CheckBuilt(*q);
  if (auto q = builder.BuildAsDelete("s.t")) {
    pelk::fuzz::CheckBuilt(*q);
    bool filtered = false;
    const auto values = pelk::query::UrlValues::Parse(text);
    for (const auto& [key, unused] : values.Entries()) {
      filtered = filtered || !pelk::query::isReservedKey(key);
    }
    if (filtered && q->Query.find(" where ") == std::string::npos) std::abort();
  }
  return 0;
}
