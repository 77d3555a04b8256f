// Reading the "ydb" connection string.
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "db/ydb/client.h"

namespace pelk::db::ydb {
namespace {

// URL user information: "%XX" is the byte XX; nothing for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    unsigned byte = 0;
    const char* hex = s.data() + i + 1;
    if (s.size() - i < 3 || std::from_chars(hex, hex + 2, byte, 16).ptr != hex + 2) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

}  // namespace

Result<ConnectionParams> ParseConnectionString(std::string_view s) {
  ConnectionParams p;
  if (s.starts_with("grpcs://")) {
    s.remove_prefix(8);
  } else if (s.starts_with("grpc://")) {
    p.secure = false;
    s.remove_prefix(7);
  } else {
    return Fail("ydb connection string: the scheme must be grpc or grpcs");
  }
  // Login and password are percent-escaped, so neither holds '@' or '/'.
  size_t slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    size_t colon = user.find(':');
    auto login = PercentDecode(user.substr(0, colon));
    auto password = PercentDecode(colon == std::string_view::npos ? std::string_view() : user.substr(colon + 1));
    if (!login || !password) return Fail("ydb connection string: malformed escape in the user information");
    p.login = std::move(*login);
    p.password = std::move(*password);
    authority.remove_prefix(at + 1);
  }
  size_t colon = authority.rfind(':');
  std::string_view port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  if (colon == 0 || port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(fmt::format("ydb connection string: endpoint \"{}\" is not host:port", authority));
  }
  p.endpoint = std::string(authority);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.size() < 2) return Fail("ydb connection string: no database path");
  p.database = std::string(path);
  return p;
}

}  // namespace pelk::db::ydb
