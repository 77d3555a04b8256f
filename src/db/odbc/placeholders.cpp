#include "db/odbc/placeholders.h"

#include <cctype>

#include <fmt/format.h>

namespace pelk::db::odbc {
namespace {

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#'; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The end of the literal, quoted name or comment that starts at `i`, or `i`
// when none starts there.
size_t skipQuoted(std::string_view sql, size_t i) {
  const char c = sql[i];
  const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
  if (c == '\'' || c == '"') {
    // A doubled quote inside stands for the quote itself.
    for (size_t k = i + 1; k < sql.size(); ++k) {
      if (sql[k] != c) continue;
      if (k + 1 < sql.size() && sql[k + 1] == c) {
        ++k;
        continue;
      }
      return k + 1;
    }
    return sql.size();
  }
  if (c == '-' && next == '-') {
    size_t end = sql.find('\n', i);
    return end == std::string_view::npos ? sql.size() : end;
  }
  if (c == '/' && next == '*') {
    size_t end = sql.find("*/", i + 2);
    return end == std::string_view::npos ? sql.size() : end + 2;
  }
  return i;
}

// Calls on_code(begin, end) for each stretch of the text outside literals,
// quoted names and comments.
template <typename OnCode>
void scan(std::string_view sql, OnCode on_code) {
  size_t code = 0;
  size_t i = 0;
  while (i < sql.size()) {
    size_t end = skipQuoted(sql, i);
    if (end == i) {
      ++i;
      continue;
    }
    if (i > code) on_code(code, i);
    code = i = end;
  }
  if (sql.size() > code) on_code(code, sql.size());
}

// Calls on_marker(begin, end) for each marker token of the text: ':' or '@'
// followed by name characters, not glued to a name or another marker (so
// "@@ROWCOUNT", "::int" and "x:y" are no markers).
template <typename OnMarker>
void scanMarkers(std::string_view sql, OnMarker on_marker) {
  scan(sql, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      const char c = sql[k];
      if (c != ':' && c != '@') continue;
      if (k > 0 && (sql[k - 1] == ':' || sql[k - 1] == '@' || isNameChar(sql[k - 1]))) continue;
      size_t t = k + 1;
      while (t < e && isNameChar(sql[t])) ++t;
      if (t == k + 1) continue;
      on_marker(k, t);
      k = t - 1;
    }
  });
}

}  // namespace

size_t CountPlaceholders(std::string_view sql) {
  size_t n = 0;
  scan(sql, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) n += sql[k] == '?';
  });
  return n;
}

Result<Positioned> Position(std::string_view sql, const std::vector<Bind>& binds) {
  size_t named = 0;
  for (const Bind& b : binds) named += !b.name.empty();
  Positioned out;
  if (named == 0) {
    out.sql = std::string(sql);
    for (size_t i = 0; i < binds.size(); ++i) out.order.push_back(i);
    return out;
  }
  if (named != binds.size()) return Fail("binds must be all named or all positional");

  std::vector<int> uses(binds.size(), 0);
  size_t copied = 0;  // sql[0, copied) is in out.sql already
  scanMarkers(sql, [&](size_t k, size_t t) {
    std::string_view token = sql.substr(k, t - k);
    for (size_t j = 0; j < binds.size(); ++j) {
      if (!equalFold(binds[j].name, token)) continue;
      out.sql.append(sql.substr(copied, k - copied));
      out.sql += '?';
      copied = t;
      out.order.push_back(j);
      ++uses[j];
      break;
    }
  });
  out.sql.append(sql.substr(copied));
  for (size_t j = 0; j < binds.size(); ++j) {
    if (uses[j] == 0) return Fail(fmt::format("bind {} does not appear in the statement", binds[j].name));
    if (uses[j] > 1 && binds[j].out != OutKind::kNone) {
      return Fail(fmt::format("output bind {} appears more than once", binds[j].name));
    }
  }
  return out;
}

std::string RewriteMarkers(std::string_view sql,
                           const std::function<std::optional<std::string>(std::string_view token)>& replace) {
  std::string out;
  out.reserve(sql.size());
  size_t copied = 0;
  scanMarkers(sql, [&](size_t k, size_t t) {
    std::optional<std::string> with = replace(sql.substr(k, t - k));
    if (!with) return;
    out.append(sql.substr(copied, k - copied));
    out += *with;
    copied = t;
  });
  out.append(sql.substr(copied));
  return out;
}

}  // namespace pelk::db::odbc
