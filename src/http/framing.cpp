#include "http/framing.h"

namespace pelk::http {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The codings of a comma-separated list, empty elements skipped.  A coding
// with parameters stays as written, so it never passes for "chunked".
void appendCodings(std::string_view list, std::vector<std::string_view>& out) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(i, comma - i);
    while (!item.empty() && isSpace(item.front())) item.remove_prefix(1);
    while (!item.empty() && isSpace(item.back())) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    i = comma + 1;
  }
}

}  // namespace

FramingVerdict CheckFraming(unsigned version, const std::vector<std::string_view>& transfer_encodings,
                            size_t content_lengths, bool parsed_chunked) {
  if (transfer_encodings.empty()) {
    if (parsed_chunked) return {400, "chunked without a Transfer-Encoding"};
    return {};
  }
  if (content_lengths > 0) return {400, "Transfer-Encoding together with Content-Length"};
  if (version < 11) return {400, "Transfer-Encoding in an HTTP/1.0 request"};
  std::vector<std::string_view> codings;
  for (std::string_view v : transfer_encodings) appendCodings(v, codings);
  if (codings.empty() || !equalFold(codings.back(), "chunked")) {
    return {400, "Transfer-Encoding does not end in chunked"};
  }
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (equalFold(codings[i], "chunked")) return {400, "Transfer-Encoding names chunked twice"};
  }
  // Where the parser reads the list otherwise, nobody can tell which
  // reading a peer took.
  if (!parsed_chunked) return {400, "Transfer-Encoding read two ways"};
  if (codings.size() > 1) return {501, "Transfer-Encoding " + std::string(codings.front()) + " is not implemented"};
  return {};
}

}  // namespace pelk::http
