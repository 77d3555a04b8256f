/*
 * Implements ParseMediaType as a hand-written scanner over string views. The text before the first
 * semicolon is the type and must be one token or token/token. Each parameter after it is a token,
 * an equals sign and a token or quoted string, with the name lower-cased. Names ending in an
 * asterisk are kept apart and, when their charset is understood, their decoded value replaces the
 * plain parameter of the same base name.
 */
#include "rpc/media_type.h"

#include <cctype>

namespace pelk::rpc {
namespace {

bool isTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // A token character is printable ASCII other than space and the special characters above; DEL
  // and bytes above it never qualify.
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void skipSpace(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  // Stops at the first non-token character and leaves it in `s`; an empty result means no token
  // started here.
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string; false when neither starts here.
bool consumeValue(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return false;
    out.assign(tok);
    return true;
  }
  out.clear();
  // Scanning starts after the opening quote, and `s` advances only at the closing quote, so a
  // failed value leaves `s` unchanged.
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A quoted value may not span lines.
    if (c == '\r' || c == '\n') return false;
    // Only special characters are escaped; any other backslash stands for itself.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out += s[++i];
      continue;
    }
    out += c;
  }
  // Reached when no closing quote comes before the end of the input.
  return false;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded; only UTF-8 and US-ASCII are understood.
bool decodeExtended(std::string_view v, std::string& out) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  // The language part between the two quotes is skipped; only the charset is checked.
  std::string charset = toLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  std::string_view enc = v.substr(q2 + 1);
  out.clear();
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] != '%') {
      out += enc[i];
      continue;
    }
    // Each % needs two hex digits after it, e.g. "a%20b" decodes to "a b", while a trailing "%2"
    // fails the whole value.
    if (i + 2 >= enc.size() || hexVal(enc[i + 1]) < 0 || hexVal(enc[i + 2]) < 0) return false;
    out += static_cast<char>(hexVal(enc[i + 1]) * 16 + hexVal(enc[i + 2]));
    i += 2;
  }
  return true;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view text) {
  MediaType mt;
  // With no semicolon, find returns npos, so base is the whole text and rest is empty.
  std::string_view base = text.substr(0, text.find(';'));
  std::string_view rest = text.substr(base.size());

  std::string_view t = base;
  skipSpace(t);
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  // The stored type is the whole trimmed base in lower case, subtype included, and it is set
  // before validation.
  mt.type = toLower(t);
  std::string_view major = consumeToken(t);
  if (major.empty()) return Fail("mime: no media type");
  if (!t.empty()) {
    if (t.front() != '/') return Fail("mime: expected slash after first token");
    t.remove_prefix(1);
    if (consumeToken(t).empty()) return Fail("mime: expected token after slash");
    // Inner space, as in "text / plain", is rejected here because only the outer ends were
    // trimmed.
    if (!t.empty()) return Fail("mime: unexpected content after media subtype");
  }

  std::map<std::string, std::string> extended;
  while (true) {
    skipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Fail("mime: invalid media parameter");
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) break;  // trailing semicolon
    std::string_view key = consumeToken(rest);
    if (key.empty()) return Fail("mime: invalid media parameter");
    skipSpace(rest);
    if (rest.empty() || rest.front() != '=') return Fail("mime: invalid media parameter");
    rest.remove_prefix(1);
    skipSpace(rest);
    std::string value;
    if (!consumeValue(rest, value)) return Fail("mime: invalid media parameter");
    std::string name = toLower(key);
    // The check uses the full name, so "title" and "title*" may each appear once.
    if (mt.params.count(name) > 0 || extended.count(name) > 0) return Fail("mime: duplicate parameter name");
    // A lone "*" is kept as a plain parameter.
    if (name.size() > 1 && name.back() == '*') {
      extended.emplace(std::move(name), std::move(value));
    } else {
      mt.params.emplace(std::move(name), std::move(value));
    }
  }
  // An understood extended value wins over the plain one of the same name.
  for (const auto& [name, raw] : extended) {
    std::string decoded;
    // An extended value that fails to decode is dropped and any plain value of the base name
    // stays; e.g. filename*=utf-8''a%20b sets filename to "a b".
    if (decodeExtended(raw, decoded)) mt.params[name.substr(0, name.size() - 1)] = std::move(decoded);
  }
  return mt;
}

}  // namespace pelk::rpc
