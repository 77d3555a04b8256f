#include "db/ydb/yql.h"

#include <iterator>

#include <fmt/format.h>

namespace pelk::db::ydb {
namespace {

// The end of the quoted run that starts at `i` (just past its closing
// quote); a backslash escapes the next character.  An unterminated run ends
// with the text.
size_t SkipQuoted(std::string_view s, size_t i) {
  const char quote = s[i];
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the text that starts at `i` and is not YQL code, or `i` when
// code starts there: a string literal, a quoted name or a comment.
size_t SkipNonCode(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '\'' || c == '"' || c == '`') return SkipQuoted(s, i);
  std::string_view rest = s.substr(i);
  if (rest.starts_with("--")) {
    size_t nl = s.find('\n', i);
    return nl == std::string_view::npos ? s.size() : nl + 1;
  }
  if (rest.starts_with("/*")) {
    size_t end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  if (rest.starts_with("@@")) {
    // A multi-line literal; "@@@@" inside it stands for "@@" and reads as
    // an end followed by a new start, which skips the same text.
    size_t end = s.find("@@", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  return i;
}

// A YQL string literal in double quotes.
std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Result<std::string> numberPlaceholders(std::string_view statement, size_t params) {
  std::string out;
  out.reserve(statement.size() + params * 3);
  size_t n = 0;
  for (size_t i = 0; i < statement.size();) {
    if (size_t end = SkipNonCode(statement, i); end != i) {
      out.append(statement.substr(i, end - i));
      i = end;
      continue;
    }
    if (statement[i] == '?') {
      fmt::format_to(std::back_inserter(out), "$p{}", ++n);
    } else {
      out += statement[i];
    }
    ++i;
  }
  if (n != params) return Fail(fmt::format("statement has {} placeholders for {} arguments", n, params));
  return out;
}

Result<Query> buildQuery(std::string_view database, std::string_view statement, std::vector<TypedValue> params) {
  Result<std::string> body = numberPlaceholders(statement, params.size());
  if (!body) return Fail(body.error());
  Query q;
  q.text = fmt::format("PRAGMA TablePathPrefix({});\n", QuoteString(database));
  q.params.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    std::string name = fmt::format("$p{}", i + 1);
    fmt::format_to(std::back_inserter(q.text), "DECLARE {} AS {};\n", name, params[i].type.Text());
    q.params.emplace_back(std::move(name), std::move(params[i]));
  }
  q.text += *body;
  return q;
}

}  // namespace pelk::db::ydb
