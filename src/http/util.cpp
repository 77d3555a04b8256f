/*
 * Decodes percent escapes in paths and query strings, and keeps HTTP header fields in a vector
 * sorted by canonical name. Each Headers lookup or change first canonicalizes the name and then
 * binary-searches the entries, so "content-type" and "Content-Type" reach the same entry. New
 * names are inserted at the searched position, which keeps the vector sorted.
 */
#include <algorithm>

#include "http/request.h"
#include "misc/ascii.h"

namespace pelk::http {
namespace {

// Copies bytes through and turns each %XY with two hex digits into one byte, so "%20" gives a
// space; with plus_is_space a '+' also becomes a space. A '%' followed by fewer than two bytes or
// by a non-hex digit fails, and the error quotes up to three bytes of it, e.g. "%zz" or a trailing
// "%4".
Result<std::string> Unescape(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size() || misc::HexDigit(raw[i + 1]) < 0 || misc::HexDigit(raw[i + 2]) < 0) {
        size_t end = std::min(raw.size(), i + 3);
        return Fail("invalid URL escape \"" + std::string(raw.substr(i, end - i)) + "\"");
      }
      out += static_cast<char>(misc::HexDigit(raw[i + 1]) * 16 + misc::HexDigit(raw[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Upper-cases the first letter and each letter right after a '-', and lower-cases the rest, so
// "x-FORWARDED-for" becomes "X-Forwarded-For". An empty name gives an empty string.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name.size(), '\0');
  // Plain pointers: a store through a char may alias anything, which would
  // have the strings' own pointers read again at every character.
  const char* in = name.data();
  char* o = out.data();
  const size_t n = name.size();
  bool upper = true;
  for (size_t i = 0; i < n; ++i) {
    char c = in[i];
    // Names with characters outside the token set are left as they are.
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    o[i] = c;
    upper = c == '-';
  }
  return out;
}

namespace {

bool entryBefore(const Headers::Entry& e, std::string_view key) { return e.first < key; }

}  // namespace

// Index of the first entry whose key is not less than key; this only holds while entries_ stays
// sorted by key.
size_t Headers::lower(std::string_view key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key, entryBefore) - entries_.begin();
}

const std::vector<std::string>* Headers::Find(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  size_t at = lower(key);
  return at < entries_.size() && entries_[at].first == key ? &entries_[at].second : nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const std::vector<std::string>* values = Find(name);
  return values == nullptr || values->empty() ? std::string() : values->front();
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  const std::vector<std::string>* values = Find(name);
  return values == nullptr ? std::vector<std::string>{} : *values;
}

// Returns the name's value list, inserting an empty one at the sorted position when the name is
// absent. The reference stays good only until a later insert or erase moves the vector's elements.
std::vector<std::string>& Headers::slot(std::string_view name) {
  if (entries_.empty()) entries_.reserve(8);
  std::string key = CanonicalHeaderKey(name);
  size_t at = lower(key);
  if (at < entries_.size() && entries_[at].first == key) return entries_[at].second;
  return entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::move(key), std::vector<std::string>{})
      ->second;
}

void Headers::Add(std::string_view name, std::string value) { slot(name).push_back(std::move(value)); }

// Leaves exactly one value under the name, whereas Add appends, so repeated Adds keep their order.
void Headers::Set(std::string_view name, std::string value) {
  std::vector<std::string>& values = slot(name);
  values.clear();
  values.push_back(std::move(value));
}

void Headers::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  size_t at = lower(key);
  if (at < entries_.size() && entries_[at].first == key) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Splits on '&' and skips empty parts, so "a=1&&b" gives ("a","1") and ("b",""): a part with no
// '=' gets an empty value. Any ';' fails the whole query, as does the first bad escape; repeated
// keys are kept in order.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in query");
    size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    if (!key) return tl::unexpected(key.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = Unescape(part.substr(eq + 1), true);
      if (!v) return tl::unexpected(v.error());
      value = std::move(*v);
    }
    out.emplace_back(std::move(*key), std::move(value));
  }
  return out;
}

// Unlike query parsing, this keeps '+' as a literal plus.
Result<std::string> PathUnescape(std::string_view raw) { return Unescape(raw, false); }

}  // namespace pelk::http
