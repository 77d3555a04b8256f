// Connection strings and driver names, by datasource kind.

#include <cctype>

#include <fmt/format.h>

#include "config/config.h"

namespace pelk::config {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A value in the keyword=value form: bare when it cannot be misread, else in
// single quotes with quotes and backslashes escaped, so that an empty password
// or one with a space reaches the server intact.
std::string pgValue(std::string_view v) {
  bool bare = !v.empty();
  for (unsigned char c : v) {
    if (std::isspace(c) || c == '\'' || c == '\\') bare = false;
  }
  if (bare) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Percent-escapes everything but the unreserved characters, so that "@", ":",
// "/" and the like in a login or password cannot change where the URL points.
std::string escapeUserInfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string userInfo(const Datasource& ds) { return escapeUserInfo(ds.Login) + ":" + escapeUserInfo(ds.Password); }

std::string postgresString(const Datasource& ds) {
  std::string s = fmt::format(
      "host={} user={} pool_min_conns={} pool_max_conns={} pool_max_conn_lifetime=10m pool_max_conn_idle_time=15m "
      "application_name=pelk port={} dbname={} password={}",
      pgValue(ds.Host), pgValue(ds.Login), ds.MinCons, ds.MaxCons, ds.Port, pgValue(ds.DbName), pgValue(ds.Password));
  for (const auto& [k, v] : ds.RuntimeOptions) s += fmt::format(" {}={}", k, pgValue(v));
  return s;
}

std::string sqliteString(const Datasource& ds) {
  std::string s = "file:" + ds.Host;
  if (ds.RuntimeOptions.empty()) return s;
  s += "?_pragma=busy_timeout(5000)";
  for (const auto& [k, v] : ds.RuntimeOptions) s += fmt::format("&{}={}", k, v);
  return s;
}

std::string ydbString(const Datasource& ds) {
  auto it = ds.RuntimeOptions.find("unsecure");
  bool insecure = it != ds.RuntimeOptions.end() && lower(it->second) == "true";
  std::string s = fmt::format("{}://{}@{}:{}", insecure ? "grpc" : "grpcs", userInfo(ds), ds.Host, ds.Port);
  if (!ds.DbName.empty() && ds.DbName.front() != '/') s += '/';
  s += ds.DbName;
  return s;
}

}  // namespace

std::string Datasource::GetConnectionString() const {
  const std::string kind = lower(DbType);
  if (kind == "postgresql") return postgresString(*this);
  if (kind == "mssql") {
    // The URL form of the settings; the adapter writes them in its ODBC
    // driver's keywords instead.
    const std::string mode = lower(Encrypt);
    const char* encrypt = mode == "off" ? "disable" : mode == "strict" ? "strict" : "true";
    std::string s = fmt::format("sqlserver://{}@{}:{}?database={}&encrypt={}", userInfo(*this), Host, Port, DbName,
                                encrypt);
    if (TrustServerCertificate) s += "&trustservercertificate=true";
    return s;
  }
  if (kind == "oracle") return fmt::format("Oracle://{}@{}:{}/{}", userInfo(*this), Host, Port, DbName);
  if (kind == "firebird") return fmt::format("firebird://{}@{}:{}/{}", userInfo(*this), Host, Port, DbName);
  if (kind == "sqlite") return sqliteString(*this);
  if (kind == "ydb") return ydbString(*this);
  return "";
}

Result<std::string> Datasource::GetDriverName() const {
  const std::string kind = lower(DbType);
  if (kind == "mssql") return std::string("sqlserver");
  if (kind == "oracle") return std::string("oracle");
  if (kind == "sqlite") return std::string("sqlite");
  return Fail(fmt::format("unknown db type: {}", DbType));
}

}  // namespace pelk::config
