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

// The MCP endpoint of each datasource, for AI agents.  Absent ("app.mcp"
// missing, null or false) means off.
struct McpSettings {
  bool Enabled = false;
  bool AllowWrites = false;  // offer tools that insert, update and delete rows
  int64_t MaxRows = 1000;    // the largest row limit a read may ask for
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
  std::string Host;       // address the public port listens on; empty: all interfaces
  std::string AdminPort;  // liveness, readiness and metrics; empty: no admin port
  std::string AdminHost;  // address the admin port listens on; empty: all interfaces
  bool Debug = false;
  std::string ErrorMode;  // "medium" or "hidden" after validation
  int64_t MaxBodySize = 256;        // megabytes; a larger request body is answered 413
  int64_t BodyMemoryBudget = 1024;  // megabytes that request bodies may hold in memory, process-wide
  // Seconds a client may keep a connection waiting: for the rest of a request
  // header (from the connection's start or the request's first byte), for
  // the next bytes of a body, for taking the next bytes of an answer, and for
  // the next request on an idle keep-alive connection.
  int64_t HeaderTimeout = 30;
  int64_t BodyTimeout = 30;
  int64_t SendTimeout = 60;
  int64_t IdleTimeout = 75;
  int64_t MaxConnections = 0;   // served at once; 0: sized from the descriptor limit (ConnectionLimit)
  int64_t MaxHeaderSize = 64;   // kilobytes of request line and header fields; more gets 431
  int64_t MaxHeaderFields = 100;  // header fields of a request; more gets 431
  CorsSettings Cors;
  // Serve each datasource's OpenAPI description at /pelk/{name}/openapi.json.
  bool OpenApi = false;
  McpSettings Mcp;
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
  int64_t PoolTimeout = 30;  // seconds a request waits for a pooled connection before a 503
  std::map<std::string, std::string> RuntimeOptions;
  bool DmlEnabled = false;
  std::map<std::string, std::string> DmlValidation;
  // Transport security of SQL Server and Oracle datasources.  `Encrypt` is
  // "off", "request" (the default once validated), "require" or "strict";
  // `CaFile` names the PEM file of the CAs that sign the server's
  // certificate; `TrustServerCertificate` accepts the server's certificate
  // unchecked.  Each adapter writes them in its driver's own terms.
  std::string Encrypt;
  std::string CaFile;
  bool TrustServerCertificate = false;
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

// The connections the public port serves at once: app.maxConnections, or
// when that is 0, what `descriptor_limit` leaves after room for every pool's
// connections, the admin port and files (logs, spooled bodies, databases).
uint64_t ConnectionLimit(const Conf& conf, uint64_t descriptor_limit);

// The global record (an empty record before InitConf).
const Conf& Global();
// Replaces the global record (start-up and tests only; not thread-safe).
void SetGlobal(Conf conf);

}  // namespace pelk::config
