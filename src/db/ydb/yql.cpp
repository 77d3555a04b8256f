#include "db/ydb/yql.h"

#include <iterator>
#include <optional>
#include <unordered_map>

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

// `s` between two `quote`s, the quote and backslashes escaped by a backslash.
std::string escapedBetween(std::string_view s, char quote) {
  std::string out(1, quote);
  for (char c : s) {
    if (c == quote || c == '\\') out += '\\';
    out += c;
  }
  out += quote;
  return out;
}

// A YQL string literal in double quotes.
std::string QuoteString(std::string_view s) { return escapedBetween(s, '"'); }

// A struct member's name as a type text writes it: bare when it is a plain
// ASCII word, else in single quotes with backslash escapes.
std::string MemberName(std::string_view name) {
  bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
  }
  return plain ? std::string(name) : escapedBetween(name, '\'');
}

std::string Prefix(std::string_view database) {
  return fmt::format("PRAGMA TablePathPrefix({});\n", QuoteString(database));
}

}  // namespace

std::string RowList::TypeText() const {
  std::string out = "List<Struct<";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += MemberName(members[i].first);
    out += ':';
    out += members[i].second.Text();
  }
  out += ">>";
  return out;
}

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
  q.text = Prefix(database);
  q.params.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    std::string name = fmt::format("$p{}", i + 1);
    fmt::format_to(std::back_inserter(q.text), "DECLARE {} AS {};\n", name, params[i].type.Text());
    q.params.emplace_back(std::move(name), std::move(params[i]));
  }
  q.text += *body;
  return q;
}

Result<Query> buildInsert(std::string_view database, std::string_view statement, const std::vector<std::string>& names,
                          std::vector<TypedValue> params) {
  auto misshapen = [] { return Fail("the insert is not of the shape the YDB adapter sends as a list"); };
  // The columns of one row: the names up to the first repetition.
  size_t width = 0;
  std::unordered_map<std::string_view, size_t> index;
  while (width < names.size() && index.emplace(names[width], width).second) ++width;
  if (width == 0 || params.size() != names.size() || params.size() % width != 0) return misshapen();
  for (size_t i = width; i < names.size(); ++i) {
    if (names[i] != names[i % width]) return misshapen();
  }
  const size_t rows = params.size() / width;
  std::string tuple = "(?";
  for (size_t i = 1; i < width; ++i) tuple += ", ?";
  tuple += ")";
  std::string tail = " values " + tuple;
  tail.reserve(tail.size() + (rows - 1) * (tuple.size() + 2));
  for (size_t r = 1; r < rows; ++r) tail += ", " + tuple;
  if (!statement.ends_with(tail)) return misshapen();
  std::string_view head = statement.substr(0, statement.size() - tail.size());

  RowList list;
  for (size_t c = 0; c < width; ++c) {
    // The member's type: the one base type of its values, Optional when
    // the column is or when any row holds a null.
    std::optional<Type> base;
    bool optional = false;
    for (size_t r = 0; r < rows; ++r) {
      const TypedValue& v = params[r * width + c];
      if (v.type.optional > 0) optional = true;
      if (v.type.id == TypeId::kNull && v.type.optional == 0) {
        optional = true;
        continue;
      }
      Type b = v.type;
      if (b.optional > 0) --b.optional;
      if (!base) {
        base = b;
      } else if (*base != b) {
        return Fail(fmt::format("values of different types for column {}: {} and {}", names[c], base->Text(),
                                b.Text()));
      }
    }
    Type member = base ? *base : Type::Of(TypeId::kNull);
    if (optional && base) member = member.Optional();
    list.members.emplace_back(names[c], member);
  }
  list.rows.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    std::vector<TypedValue>& row = list.rows[r];
    row.reserve(width);
    for (size_t c = 0; c < width; ++c) {
      TypedValue v = std::move(params[r * width + c]);
      const Type& member = list.members[c].second;
      if (v.IsNull()) {
        v = TypedValue{member, std::monostate{}};
      } else {
        v.type = member;
      }
      row.push_back(std::move(v));
    }
  }

  std::string columns;
  for (size_t c = 0; c < width; ++c) columns += (c == 0 ? "" : ", ") + names[c];
  Result<std::string> body = numberPlaceholders(fmt::format("{} select {} from AS_TABLE(?)", head, columns), 1);
  if (!body) return Fail(body.error());
  Query q;
  q.text = Prefix(database);
  fmt::format_to(std::back_inserter(q.text), "DECLARE $p1 AS {};\n", list.TypeText());
  q.text += *body;
  q.lists.emplace_back("$p1", std::move(list));
  return q;
}

}  // namespace pelk::db::ydb
