// The URL filter grammar: clause texts such as "age.gt.30",
// "or(a.eq.1,not.b.is.null)" compiled into SQL boolean expressions whose
// values are all bound.
#include <algorithm>
#include <cctype>
#include <iterator>

#include <fmt/format.h>

#include "json/json.h"
#include "misc/errors.h"
#include "query/internal.h"

namespace pelk::query {
namespace {

// Groups and negations recurse; a bound on their depth keeps a hostile URL
// from exhausting the stack, far above what a real filter needs.
constexpr int kMaxDepth = 64;

struct Dialect {
  bool native_ilike;     // ILIKE exists
  bool boolean_is_test;  // IS TRUE / IS FALSE exist
  // Set for updates and deletes: a part of the filter that says nothing (an
  // empty group member) is refused, since leaving it out would widen the
  // statement.  `key` names the filter in the refusal.
  bool strict = false;
  std::string_view key = {};
  std::string_view value = {};  // the filter's value as the URL gave it
};

Dialect DialectOf(std::string_view dbType) {
  if (dbType == "postgresql") return {true, true};
  if (dbType == "ydb") return {true, false};
  if (dbType == "sqlite" || dbType == "firebird") return {false, true};
  return {false, false};
}

// The refusal of a filter part that would leave a changing statement wider
// than the one asked for.
Error emptyFilter(std::string cause) {
  const misc::publicErrorText* t = misc::LookupPublic("PELK054");
  return misc::badRequestError("PELK054", t->message, t->hint, Error(std::move(cause)));
}

// A compiler gets the column, the operator's SQL word and the value text.
using Compiler = Result<Clauses> (*)(std::string_view column, std::string_view sql, std::string_view value,
                                     const Dialect& dialect);

Result<Clauses> One(std::string expr, std::string_view column, std::vector<Value> values) {
  BuiltQueryParameter p;
  p.Expr = std::move(expr);
  p.ParamName.assign(values.size(), std::string(column));
  p.Values = std::move(values);
  return Clauses{std::move(p)};
}

std::string LikePattern(std::string_view value) {
  std::string s(value);
  std::replace(s.begin(), s.end(), '*', '%');
  return s;
}

// The comparisons.  Values stay strings whatever the column type; the
// database converts them.
Result<Clauses> mapUserInputAsUnaryQuery(std::string_view column, std::string_view sql, std::string_view value,
                                         const Dialect& dialect) {
  if (sql == "ILIKE") {
    // Only some databases know ILIKE; elsewhere both sides are upper-cased so
    // that the same filter matches the same rows.
    std::string expr = dialect.native_ilike ? fmt::format("{} ILIKE ?", column)
                                            : fmt::format("UPPER({}) LIKE UPPER(?)", column);
    return One(std::move(expr), column, {Value(LikePattern(value))});
  }
  std::string bound = sql == "LIKE" ? LikePattern(value) : std::string(value);
  return One(fmt::format("{} {} ?", column, sql), column, {Value(std::move(bound))});
}

Result<Clauses> mapAsInQuery(std::string_view column, std::string_view, std::string_view value, const Dialect&) {
  if (!value.empty() && value.front() == '(') value.remove_prefix(1);
  if (!value.empty() && value.back() == ')') value.remove_suffix(1);
  auto parsed = json::Parse(fmt::format("[{}]", value));
  if (!parsed) return Fail(Error::Wrap("failed parse IN data", parsed.error()));
  List items = std::move(parsed->AsList());
  // A number in the list is bound as its own text, as the value of an "eq"
  // is: the database then compares it in the column's type, so a text column
  // is not converted to a number (failing on its first non-numeric row), and
  // no digit of a long decimal is rounded away.
  for (Value& item : items) {
    if (item.IsInt()) {
      item = Value(std::to_string(item.AsInt()));
    } else if (item.IsDecimal()) {
      item = Value(std::string(item.AsDecimal().text));
    }
  }
  if (items.empty()) {
    // "in ()" is not SQL in any dialect; an empty list matches nothing.
    return One("1=0", column, {});
  }
  std::string markers;
  for (size_t i = 0; i < items.size(); ++i) markers += i == 0 ? "?" : ",?";
  return One(fmt::format("{} IN ({})", column, markers), column, std::move(items));
}

// `word` is the operator word, which an unknown value's error repeats.
Result<Clauses> mapAsIsQuery(std::string_view column, std::string_view word, std::string_view value,
                             const Dialect& dialect) {
  std::string lower(value);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "null") return One(fmt::format("{} IS NULL", column), column, {});
  if (lower == "true" || lower == "false") {
    // "IS ?" is no valid SQL where the marker becomes "$1"; databases with
    // boolean tests get them, the others compare with the bound bool.
    if (dialect.boolean_is_test) return One(fmt::format("{} IS {}", column, lower == "true" ? "TRUE" : "FALSE"), column, {});
    // Elsewhere the comparison is made false, not unknown, for NULL, so that
    // "not.is.true" keeps the NULL rows as IS TRUE does.
    return One(fmt::format("({} = ? AND {} IS NOT NULL)", column, column), column, {Value(lower == "true")});
  }
  return Fail(fmt::format("{}.{}", word, value));
}

struct Operator {
  std::string_view word;  // matched exactly, in lower case
  std::string_view sql;
  Compiler compile;
};

const Operator* LookupOperator(std::string_view word) {
  static constexpr Operator kOperators[] = {
      {"eq", "=", mapUserInputAsUnaryQuery},       {"gt", ">", mapUserInputAsUnaryQuery},
      {"ge", ">=", mapUserInputAsUnaryQuery},      {"lt", "<", mapUserInputAsUnaryQuery},
      {"le", "<=", mapUserInputAsUnaryQuery},      {"neq", "!=", mapUserInputAsUnaryQuery},
      {"like", "LIKE", mapUserInputAsUnaryQuery},  {"ilike", "ILIKE", mapUserInputAsUnaryQuery},
      {"in", "IN", mapAsInQuery},                  {"is", "is", mapAsIsQuery},
  };
  for (const Operator& o : kOperators) {
    if (o.word == word) return &o;
  }
  return nullptr;
}

Result<Clauses> joinBuiltQueryParameters(Result<Clauses> r, std::string_view joiner) {
  if (!r || r->empty()) return r;
  BuiltQueryParameter out;
  std::string sep = fmt::format(" {} ", joiner);
  for (size_t i = 0; i < r->size(); ++i) {
    BuiltQueryParameter& p = (*r)[i];
    if (i > 0) out.Expr += sep;
    out.Expr += p.Expr;
    out.ParamName.insert(out.ParamName.end(), p.ParamName.begin(), p.ParamName.end());
    std::move(p.Values.begin(), p.Values.end(), std::back_inserter(out.Values));
  }
  out.Expr = "(" + out.Expr + ")";
  return Clauses{std::move(out)};
}

Result<Clauses> negateBuiltQueryParameters(Result<Clauses> r) {
  r = joinBuiltQueryParameters(std::move(r), "and");
  if (!r || r->empty()) return r;
  r->front().Expr = fmt::format("(not {})", r->front().Expr);
  return r;
}

Result<Clauses> Parse(std::string_view text, const Dialect& dialect, int depth);

// Whether a group's list holds an empty member: one between two commas, or
// after a trailing comma, which the tokenizer does not return.
bool HasEmptyMember(std::string_view text, const std::vector<std::string_view>& members) {
  for (std::string_view m : members) {
    if (m.empty()) return true;
  }
  std::string_view last = members.back();
  // Members are views into `text`: what follows the last one, up to the
  // closing parentheses, must not be a comma.
  size_t end = static_cast<size_t>(last.data() - text.data()) + last.size();
  return end < text.size() && text[end] == ',';
}

Result<Clauses> ParseLeaf(std::string_view text, const Dialect& dialect) {
  size_t dot1 = text.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return Fail(fmt::format("invalid query clause: {}", json::Quote(text)));
  std::string_view column = text.substr(0, dot1);
  std::string_view op = text.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view value = text.substr(dot2 + 1);
  bool negate = false;
  if (op == "not") {
    size_t dot = value.find('.');
    if (dot == std::string_view::npos) return Fail(fmt::format("invalid query clause: {}", json::Quote(text)));
    op = value.substr(0, dot);
    value = value.substr(dot + 1);
    negate = true;
  }
  const Operator* oper = LookupOperator(op);
  if (oper == nullptr) return Fail(fmt::format("unsupported operator [{}]", text));
  // The column is the one part of a clause written into the SQL text.
  if (!isPlainIdentifier(column)) return Fail(fmt::format("invalid query clause: {}", json::Quote(text)));
  auto r = oper->compile(column, oper->sql, value, dialect);
  return negate ? negateBuiltQueryParameters(std::move(r)) : r;
}

Result<Clauses> Parse(std::string_view text, const Dialect& dialect, int depth) {
  if (text.empty()) return Clauses{};
  if (depth > kMaxDepth) return Fail(fmt::format("query clause nested too deeply: {}", json::Quote(text)));
  if (text.front() == '(') {
    if (text.back() != ')') return Fail(fmt::format("incomplete sub query: {}", json::Quote(text)));
    auto members = tokenizeSubQueries(text);
    if (members.empty()) return Fail(fmt::format("invalid sub query: {}", json::Quote(text)));
    if (dialect.strict && HasEmptyMember(text, members)) {
      return Fail(emptyFilter(
          fmt::format("filter {} has an empty member in {}", json::Quote(dialect.key), json::Quote(dialect.value))));
    }
    Clauses out;
    for (std::string_view m : members) {
      auto r = Parse(m, dialect, depth + 1);
      if (!r) return r;
      std::move(r->begin(), r->end(), std::back_inserter(out));
    }
    return out;
  }
  if (text.starts_with("not.")) return negateBuiltQueryParameters(Parse(text.substr(4), dialect, depth + 1));
  if (text.starts_with("and(")) return joinBuiltQueryParameters(Parse(text.substr(3), dialect, depth + 1), "and");
  if (text.starts_with("or(")) return joinBuiltQueryParameters(Parse(text.substr(2), dialect, depth + 1), "or");
  return ParseLeaf(text, dialect);
}

}  // namespace

std::vector<std::string_view> tokenizeSubQueries(std::string_view text) {
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    text.remove_prefix(1);
    text.remove_suffix(1);
  }
  // Parentheses and commas are single bytes that never occur inside a
  // multi-byte UTF-8 sequence, so reading bytes splits whole characters.
  std::vector<std::string_view> members;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      members.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) members.push_back(text.substr(start));
  return members;
}

Result<Clauses> parseQueryOptions(std::string_view text, std::string_view dbType) {
  return Parse(text, DialectOf(dbType), 0);
}

Result<Clauses> getQueryOptionsByInput(std::string_view key, std::string_view value, std::string_view dbType,
                                       bool strict) {
  if (value.empty()) {
    if (strict) return Fail(emptyFilter(fmt::format("filter {} has no value", json::Quote(key))));
    return Clauses{};
  }
  // A group key wraps its value in parentheses, so "or=a.eq.1,b.eq.2" and
  // "or=(a.eq.1,b.eq.2)" read the same.
  std::string text = (key == "and" || key == "or") ? fmt::format("{}({})", key, value)
                                                   : fmt::format("{}.{}", key, value);
  Dialect dialect = DialectOf(dbType);
  dialect.strict = strict;
  dialect.key = key;
  dialect.value = value;
  auto r = Parse(text, dialect, 0);
  // Whatever the grammar made of it, a filter of a changing statement must
  // leave at least one condition.
  if (r && r->empty() && strict) {
    return Fail(emptyFilter(fmt::format("filter {} holds no condition", json::Quote(key))));
  }
  return r;
}

}  // namespace pelk::query
