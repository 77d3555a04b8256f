// The configuration record, read once from "config.json" at start-up.
//
// After InitConf succeeds the global record is read-only: read it from any
// thread without locking.  Tests may install a record with SetGlobal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "misc/result.h"

namespace pelk::config {

// Which pages on other origins may call the public port from a browser.
// Absent ("app.cors" missing or null) means off: answers carry no CORS headers.
struct CorsSettings {
  bool Enabled = false;
  std::vector<std::string> AllowOrigins;  // lower-cased origins, or the one entry "*"
  bool AllowCredentials = false;          // never together with "*"
  int64_t MaxAge = 600;                   // seconds a browser may keep a preflight answer
  std::vector<std::string> ExposeHeaders{"Content-Disposition"};
};

// Bearer tokens verified before a request reaches its handler.  Absent
// ("app.jwt" missing or null) means off: no token is looked at and requests
// reach the handlers as before.  Exactly one key source is set.
struct JwtSettings {
  bool Enabled = false;
  std::string Secret;                   // HS256/384/512 key; may come from ${NAME}
  std::string KeyFile;                  // a PEM public key or a JWKS document
  std::string JwksUrl;                  // an https:// URL serving a JWKS document
  std::string CaFile;                   // trust for JwksUrl; empty: the system's roots
  std::vector<std::string> Algorithms;  // accepted algorithms; empty: every one the keys allow
  std::string Issuer;                   // the "iss" a token must carry; empty: not checked
  std::vector<std::string> Audience;    // one must be in the token's "aud"; empty: not checked
  int64_t Leeway = 30;                  // seconds of clock skew allowed on "exp" and "nbf"
  bool Required = true;                 // a request without a token is refused
  std::string RoleClaim = "role";       // the claim the DML permissions read the role from
  int64_t JwksRefreshInterval = 300;    // seconds between fetches of JwksUrl
};

// Table name (as the database resolves it) to role to the operations
// ("select", "insert", "update", "delete") that role may run on it.
using DmlPermissions = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

struct App {
  std::string Port;
  std::string AdminPort;  // liveness, readiness and metrics; empty: no admin port
  bool Debug = false;
  std::string ErrorMode;  // "medium" or "hidden" after validation
  int64_t MaxBodySize = 256;        // megabytes; a larger request body is answered 413
  int64_t BodyMemoryBudget = 1024;  // megabytes that request bodies may hold in memory, process-wide
  CorsSettings Cors;
  // Serve each datasource's OpenAPI description at /pelk/{name}/openapi.json.
  bool OpenApi = false;
  JwtSettings Jwt;
};

struct Logging {
  std::string LogFile;
  std::string Format;  // "plain" or a spelling of "json" after validation
};

struct Datasource {
  std::string Name;
  std::string DbType;
  std::string Host;
  int64_t Port = 0;
  std::string Login;
  std::string Password;
  std::string DbName;
  std::string ParsingSchema;
  int64_t ReloadCacheInterval = 0;
  int64_t MinCons = 0;
  int64_t MaxCons = 0;
  std::map<std::string, std::string> RuntimeOptions;
  bool DmlEnabled = false;
  std::map<std::string, std::string> DmlValidation;
  std::optional<bool> JwtRequired;          // overrides app.jwt.required for this datasource
  std::optional<DmlPermissions> DmlTables;  // set: only these tables, by role

  // The connection string for this datasource's kind; empty for an unknown kind.
  std::string GetConnectionString() const;
  // "sqlserver", "oracle" or "sqlite"; error "unknown db type: %s" otherwise.
  Result<std::string> GetDriverName() const;
};

struct Conf {
  App app;
  Logging logging;
  std::vector<Datasource> datasources;
  bool has_datasources = false;  // the "datasources" key was present and not null
};

// Reads, decodes, normalises and validates the file; on success installs the
// global record and the global route-segment validator.
Status InitConf(const std::string& path);

// Decodes and validates a configuration text without touching the globals.
Result<Conf> ParseConf(std::string_view text);

// The global record (an empty record before InitConf).
const Conf& Global();
// Replaces the global record (start-up and tests only; not thread-safe).
void SetGlobal(Conf conf);

}  // namespace pelk::config
