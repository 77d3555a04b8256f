// The identifier rules that keep request text out of SQL, and the decoding of
// the URL query.
#include <algorithm>
#include <optional>

#include <re2/re2.h>

#include "misc/ascii.h"
#include "query/internal.h"

namespace pelk::query {
namespace {

// Letters of any script, decimal digits, underscores and dollar signs.  A
// leading dollar sign is refused: "$1" and "$name" are parameter markers in
// PostgreSQL, SQLite and YDB, and would shift the bound values.
#define PELK_IDENT R"([\p{L}\p{Nd}_][\p{L}\p{Nd}_$]*)"

const RE2& PlainRe() {
  static const RE2 re(" *" PELK_IDENT " *");
  return re;
}
const RE2& TableRe() {
  static const RE2 re(PELK_IDENT R"((?:\.)" PELK_IDENT ")*");
  return re;
}
const RE2& SelectExprRe() {
  static const RE2 re(R"( *(?:\*|)" PELK_IDENT R"((?:\.)" PELK_IDENT ")*) *");
  return re;
}
const RE2& CastTypeRe() {
  static const RE2 re(R"( *[\p{L}\p{Nd}_][\p{L}\p{Nd}_ ]*(?:\([0-9]+\))? *)");
  return re;
}

#undef PELK_IDENT

// Form decoding of one key or value; nothing for a malformed escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = misc::HexDigit(s[i + 1]);
      int lo = misc::HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool isPlainIdentifier(std::string_view s) { return RE2::FullMatch(s, PlainRe()); }
bool isTableName(std::string_view s) { return RE2::FullMatch(s, TableRe()); }
bool isSelectExpression(std::string_view s) { return RE2::FullMatch(s, SelectExprRe()); }
bool isCastType(std::string_view s) { return RE2::FullMatch(s, CastTypeRe()); }

UrlValues UrlValues::Parse(std::string_view raw) {
  UrlValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!out.malformed_) out.malformed_ = std::string(pair);
      continue;
    }
    auto [it, added] = out.index_.try_emplace(*key, out.entries_.size());
    if (added) {
      out.entries_.emplace_back(std::move(*key), std::vector<std::string>{std::move(*value)});
    } else {
      out.entries_[it->second].second.push_back(std::move(*value));
    }
  }
  return out;
}

const std::vector<std::string>* UrlValues::Get(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

}  // namespace pelk::query
