// Decoding and checks of the settings that decide who may call: "app.jwt",
// and per datasource "jwtRequired" and "dmlTables".

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/ranges.h>

#include "config/decode.h"

namespace pelk::config::detail {
namespace {

// The algorithm names app.jwt.algorithms may list; the match is exact and case-sensitive, and the
// whole list is joined into the error message.
constexpr std::array<std::string_view, 12> kAlgorithms = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512",
                                                          "PS256", "PS384", "PS512", "ES256", "ES384", "EdDSA"};
// validateTables lower-cases each operation before looking it up here, so "SELECT" passes and is
// stored as "select".
constexpr std::array<std::string_view, 4> kOperations = {"select", "insert", "update", "delete"};
// HS256 is the weakest algorithm a secret can serve; its key must be at least
// as long as its hash, or the secret can be guessed offline from one token.
constexpr size_t kMinSecretBytes = 32;
// The upper bound, in seconds, of app.jwt.leeway and app.jwt.jwksRefreshInterval.
constexpr int64_t kDay = 86400;

// A string or a list of strings, as "aud" itself may be written.
Status stringOrList(const Fields& f, std::string_view name, std::vector<std::string>& out) {
  // A missing member leaves `out` as it was. A single string becomes a one-element list, so
  // "audience": "api" gives {"api"}. Any value that is neither a string nor a list is a type
  // error.
  const Value* v = member(f.obj, name);
  if (v == nullptr) return Ok();
  if (v->IsString()) {
    out = {v->AsString()};
    return Ok();
  }
  if (!v->IsList()) return typeError(f.path(name), "a string or an array of strings", *v);
  return f.StringList(name, out);
}

// Only proves that the file can be opened for reading now; it is closed at once and its contents
// are not read. The message starts with the setting's key, such as "app.jwt.keyFile: open /k.pem:
// No such file or directory".
Status readable(const std::string& key, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("{}: open {}: {}", key, path, std::strerror(errno)));
  ::close(fd);
  return Ok();
}

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

Status validateJwt(const JwtSettings& jwt) {
  // Each test adds 0 or 1. Setting both secret and jwksUrl gives 2, and setting none gives 0, so
  // both cases fail.
  int sources = !jwt.Secret.empty() + !jwt.KeyFile.empty() + !jwt.JwksUrl.empty();
  if (sources != 1) return Fail("app.jwt needs exactly one of secret, keyFile and jwksUrl");
  // size() counts bytes, not characters, so 32 ASCII characters are just enough.
  if (!jwt.Secret.empty() && jwt.Secret.size() < kMinSecretBytes) {
    return Fail(fmt::format("app.jwt.secret is shorter than {} bytes: an HS256 secret needs at least 256 bits",
                            kMinSecretBytes));
  }
  if (!jwt.KeyFile.empty()) PELK_TRY(readable("app.jwt.keyFile", jwt.KeyFile));
  if (!jwt.JwksUrl.empty() && lower(jwt.JwksUrl.substr(0, 8)) != "https://") {
    return Fail(fmt::format("invalid app.jwt.jwksUrl {}: must be an https:// URL", json::Quote(jwt.JwksUrl)));
  }
  if (!jwt.CaFile.empty()) {
    // caFile only serves the JWKS fetch, so it is refused alongside a secret or keyFile.
    if (jwt.JwksUrl.empty()) return Fail("app.jwt.caFile is set without app.jwt.jwksUrl");
    PELK_TRY(readable("app.jwt.caFile", jwt.CaFile));
  }
  // Positions in messages are 1-based, like every other index this code reports.
  for (size_t i = 0; i < jwt.Algorithms.size(); ++i) {
    if (std::find(kAlgorithms.begin(), kAlgorithms.end(), jwt.Algorithms[i]) == kAlgorithms.end()) {
      return Fail(fmt::format("invalid app.jwt.algorithms[{}] {}: must be one of {}", i + 1,
                              json::Quote(jwt.Algorithms[i]), fmt::join(kAlgorithms, ", ")));
    }
  }
  for (size_t i = 0; i < jwt.Audience.size(); ++i) {
    if (jwt.Audience[i].empty()) return Fail(fmt::format("app.jwt.audience[{}] is empty", i + 1));
  }
  // A leeway of 0 is allowed, but the refresh interval must be at least 1 second.
  if (!inRange(jwt.Leeway, 0, kDay)) {
    return Fail(fmt::format("invalid app.jwt.leeway {}: must be from 0 to {} seconds", jwt.Leeway, kDay));
  }
  if (!inRange(jwt.JwksRefreshInterval, 1, kDay)) {
    return Fail(fmt::format("invalid app.jwt.jwksRefreshInterval {}: must be from 1 to {} seconds",
                            jwt.JwksRefreshInterval, kDay));
  }
  if (jwt.RoleClaim.empty()) return Fail("app.jwt.roleClaim is empty");
  return Ok();
}

// Operations are lower-cased in place, so later readers see only the spellings in kOperations. `n`
// is the 1-based datasource number. The std::map is walked in key order, and the first bad entry
// ends the check.
Status validateTables(DmlPermissions& tables, size_t n) {
  for (auto& [table, roles] : tables) {
    if (table.empty()) return Fail(fmt::format("datasources[{}].dmlTables contains an empty table name", n));
    for (auto& [role, operations] : roles) {
      if (role.empty()) {
        return Fail(fmt::format("datasources[{}].dmlTables[{}] contains an empty role", n, json::Quote(table)));
      }
      for (std::string& op : operations) {
        op = lower(op);
        if (std::find(kOperations.begin(), kOperations.end(), op) == kOperations.end()) {
          return Fail(fmt::format("invalid datasources[{}].dmlTables[{}][{}] operation {}: must be one of {}", n,
                                  json::Quote(table), json::Quote(role), json::Quote(op),
                                  fmt::join(kOperations, ", ")));
        }
      }
    }
  }
  return Ok();
}

}  // namespace

// A section that exists turns JWT on even when it is empty. {} then fails validateJwt because no
// key source is set. An absent section keeps the defaults with Enabled false.
Status decodeJwt(const Fields& app, JwtSettings& out) {
  auto section = app.Object("jwt");
  if (!section) return Fail(section.error());
  if (*section == nullptr) return Ok();
  Fields f{**section, app.path("jwt")};
  out.Enabled = true;
  PELK_TRY(f.String("secret", out.Secret));
  PELK_TRY(f.String("keyFile", out.KeyFile));
  PELK_TRY(f.String("jwksUrl", out.JwksUrl));
  PELK_TRY(f.String("caFile", out.CaFile));
  PELK_TRY(f.StringList("algorithms", out.Algorithms));
  PELK_TRY(f.String("issuer", out.Issuer));
  PELK_TRY(stringOrList(f, "audience", out.Audience));
  PELK_TRY(f.Int("leeway", out.Leeway));
  PELK_TRY(f.Bool("required", out.Required));
  PELK_TRY(f.String("roleClaim", out.RoleClaim));
  PELK_TRY(f.Int("jwksRefreshInterval", out.JwksRefreshInterval));
  return Ok();
}

Status decodeDatasourceAuth(const Fields& ds, Datasource& out) {
  // The key is decoded only when present, so an absent key leaves the optional empty and
  // app.jwt.required applies.
  if (member(ds.obj, "jwtRequired") != nullptr) {
    bool required = true;
    PELK_TRY(ds.Bool("jwtRequired", required));
    out.JwtRequired = required;
  }
  auto tables = ds.Object("dmlTables");
  if (!tables) return Fail(tables.error());
  if (*tables == nullptr) return Ok();
  // Table names and roles are taken exactly as written: they are data, not
  // setting names, so they are not matched without regard to case.
  DmlPermissions decoded;
  // Entries are built in a local map and moved in only after every one has decoded, so a type
  // error leaves out.DmlTables unset.
  for (const auto& [table, roles] : **tables) {
    const std::string table_path = ds.path("dmlTables") + "[" + json::Quote(table) + "]";
    if (!roles.IsMap()) return typeError(table_path, "an object", roles);
    // A table given as an empty object is still added, with no roles. Likewise a role with an
    // empty array gets no operations.
    auto& entry = decoded[table];
    for (const auto& [role, operations] : roles.AsMap()) {
      const std::string role_path = table_path + "[" + json::Quote(role) + "]";
      if (!operations.IsList()) return typeError(role_path, "an array", operations);
      std::vector<std::string>& ops = entry[role];
      for (size_t i = 0; i < operations.AsList().size(); ++i) {
        const Value& op = operations.AsList()[i];
        // The element path is 1-based, for example datasources[1].dmlTables["t"]["r"][2].
        if (!op.IsString()) return typeError(fmt::format("{}[{}]", role_path, i + 1), "a string", op);
        ops.push_back(op.AsString());
      }
    }
  }
  out.DmlTables = std::move(decoded);
  return Ok();
}

// Run after decoding: the JWT block is checked only when enabled, and then each datasource in
// order.
Status validateAuth(Conf& conf) {
  if (conf.app.Jwt.Enabled) PELK_TRY(validateJwt(conf.app.Jwt));
  for (size_t i = 0; i < conf.datasources.size(); ++i) {
    Datasource& ds = conf.datasources[i];
    // Without token checks the setting would promise a protection that
    // nothing gives.
    if (ds.JwtRequired && !conf.app.Jwt.Enabled) {
      // The optional is tested for presence, not value, so writing jwtRequired at all, even as
      // false, needs app.jwt.
      return Fail(fmt::format("datasources[{}].jwtRequired is set without app.jwt", i + 1));
    }
    if (ds.DmlTables) PELK_TRY(validateTables(*ds.DmlTables, i + 1));
  }
  return Ok();
}

}  // namespace pelk::config::detail
