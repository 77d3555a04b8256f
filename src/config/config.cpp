/*
 * Turns the text of a JSON configuration file into a Conf, checks and normalises it, and installs
 * it as the process-wide record. decode walks the parsed object section by section through Fields
 * helpers, filling structs that start with their declared defaults. validate then lower-cases and
 * bounds values in a fixed order: general app settings, CORS, each datasource's fields and
 * encryption, and lastly the auth settings. InitConf chains readFile, decode and validate, and
 * replaces the global record and validator only when all of them succeed. ParseConf runs the same
 * decode and validate but never touches the globals.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "config/decode.h"
#include "config/validator.h"
#include "json/json.h"

namespace pelk::config {

namespace {

using detail::Fields;
using detail::lower;
using detail::member;
using detail::typeError;


// `prefix`, such as "datasources[2]", starts every error path. Fields are read in order and the
// first failure stops the read; decode then drops the whole Conf.
Status decodeDatasource(const Map& obj, const std::string& prefix, Datasource& ds) {
  Fields f{obj, prefix};
  PELK_TRY(f.String("name", ds.Name));
  PELK_TRY(f.String("dbType", ds.DbType));
  PELK_TRY(f.String("host", ds.Host));
  PELK_TRY(f.Int("port", ds.Port));
  PELK_TRY(f.String("login", ds.Login));
  PELK_TRY(f.String("password", ds.Password));
  PELK_TRY(f.String("dbName", ds.DbName));
  PELK_TRY(f.String("parsingSchema", ds.ParsingSchema));
  PELK_TRY(f.Int("reloadCacheInterval", ds.ReloadCacheInterval));
  PELK_TRY(f.Int("minCons", ds.MinCons));
  PELK_TRY(f.Int("maxCons", ds.MaxCons));
  PELK_TRY(f.Int("poolTimeout", ds.PoolTimeout));
  PELK_TRY(f.StringMap("runtimeOptions", ds.RuntimeOptions));
  PELK_TRY(f.Bool("dmlEnabled", ds.DmlEnabled));
  PELK_TRY(f.StringMap("dmlValidation", ds.DmlValidation));
  PELK_TRY(f.String("encrypt", ds.Encrypt));
  PELK_TRY(f.String("caFile", ds.CaFile));
  PELK_TRY(f.Bool("trustServerCertificate", ds.TrustServerCertificate));
  PELK_TRY(detail::decodeDatasourceAuth(f, ds));
  return Ok();
}

// "app.mcp": an object (present means on) or a bool.
Status decodeMcp(const Fields& app, McpSettings& mcp) {
  const Value* v = member(app.obj, "mcp");
  // A null value counts as absent. true or false only sets Enabled, so true keeps AllowWrites
  // false and MaxRows at 1000.
  if (v == nullptr || v->IsNull()) return Ok();
  if (v->IsBool()) {
    mcp.Enabled = v->AsBool();
    return Ok();
  }
  if (!v->IsMap()) return typeError("app.mcp", "an object or a boolean", *v);
  Fields m{v->AsMap(), "app.mcp"};
  mcp.Enabled = true;
  PELK_TRY(m.Bool("allowWrites", mcp.AllowWrites));
  PELK_TRY(m.Int("maxRows", mcp.MaxRows));
  // maxRows is bounded here, at decode time, not in validate.
  if (mcp.MaxRows < 1) return Fail(fmt::format("invalid app.mcp.maxRows {}: must be 1 or more", mcp.MaxRows));
  return Ok();
}

Result<Conf> decode(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  // The top-level value has an empty path in its type error.
  if (!doc->IsMap()) return typeError("", "an object", *doc);
  Fields top{doc->AsMap(), ""};
  Conf conf;

  auto app = top.Object("app");
  if (!app) return Fail(app.error());
  // With no "app" object, every App setting keeps its default.
  if (*app != nullptr) {
    Fields f{**app, "app"};
    PELK_TRY(f.String("port", conf.app.Port));
    PELK_TRY(f.String("host", conf.app.Host));
    PELK_TRY(f.String("adminPort", conf.app.AdminPort));
    PELK_TRY(f.String("adminHost", conf.app.AdminHost));
    PELK_TRY(f.Bool("debug", conf.app.Debug));
    PELK_TRY(f.String("errorMode", conf.app.ErrorMode));
    PELK_TRY(f.Int("maxBodySize", conf.app.MaxBodySize));
    PELK_TRY(f.Int("bodyMemoryBudget", conf.app.BodyMemoryBudget));
    PELK_TRY(f.Int("headerTimeout", conf.app.HeaderTimeout));
    PELK_TRY(f.Int("bodyTimeout", conf.app.BodyTimeout));
    PELK_TRY(f.Int("sendTimeout", conf.app.SendTimeout));
    PELK_TRY(f.Int("idleTimeout", conf.app.IdleTimeout));
    PELK_TRY(f.Int("maxConnections", conf.app.MaxConnections));
    PELK_TRY(f.Int("maxHeaderSize", conf.app.MaxHeaderSize));
    PELK_TRY(f.Int("maxHeaderFields", conf.app.MaxHeaderFields));
    PELK_TRY(f.Bool("openApi", conf.app.OpenApi));
    PELK_TRY(detail::decodeJwt(f, conf.app.Jwt));
    auto cors = f.Object("cors");
    if (!cors) return Fail(cors.error());
    if (*cors != nullptr) {
      Fields c{**cors, "app.cors"};
      // An object, even {}, turns CORS on. An empty allowOrigins then fails validateCors.
      conf.app.Cors.Enabled = true;
      PELK_TRY(c.StringList("allowOrigins", conf.app.Cors.AllowOrigins));
      PELK_TRY(c.Bool("allowCredentials", conf.app.Cors.AllowCredentials));
      PELK_TRY(c.Int("maxAge", conf.app.Cors.MaxAge));
      PELK_TRY(c.StringList("exposeHeaders", conf.app.Cors.ExposeHeaders));
    }
    PELK_TRY(decodeMcp(f, conf.app.Mcp));
  }

  auto logging = top.Object("logging");
  if (!logging) return Fail(logging.error());
  if (*logging != nullptr) {
    Fields f{**logging, "logging"};
    PELK_TRY(f.String("logFile", conf.logging.LogFile));
    PELK_TRY(f.String("format", conf.logging.Format));
  }

  // A null entry still appends a default Datasource, which keeps positions matching the file's
  // numbering. That entry then fails validateDatasource because its name is empty.
  if (const Value* list = member(top.obj, "datasources"); list != nullptr) {
    if (!list->IsList()) return typeError("datasources", "an array", *list);
    // An empty array also sets this flag, and validate accepts a record with zero datasources.
    conf.has_datasources = true;
    for (size_t i = 0; i < list->AsList().size(); ++i) {
      const Value& item = list->AsList()[i];
      Datasource& ds = conf.datasources.emplace_back();
      const std::string prefix = fmt::format("datasources[{}]", i + 1);
      if (item.IsNull()) continue;
      if (!item.IsMap()) return typeError(prefix, "an object", item);
      PELK_TRY(decodeDatasource(item.AsMap(), prefix, ds));
    }
  }
  return conf;
}

// Sizes in megabytes and timeouts in seconds stay below these.
constexpr int64_t kMaxMegabytes = int64_t{1} << 30;
constexpr int64_t kMaxTimeoutSeconds = 86400;

// A listen address: empty (all interfaces) or an IPv4 or IPv6 address, the
// latter with or without brackets, which are removed.  Host names are not
// taken: which of a name's addresses would be bound could change with DNS.
bool normaliseAddress(std::string& host) {
  // Empty means all interfaces and is kept as is.
  if (host.empty()) return true;
  std::string bare = host;
  // Requiring size > 2 means "[]" is not stripped to an empty string; "[::1]" becomes "::1".
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  // The buffer is sized for IPv6, so it fits either family. A name such as "localhost" fails both
  // parses.
  if (inet_pton(AF_INET, bare.c_str(), buf) != 1 && inet_pton(AF_INET6, bare.c_str(), buf) != 1) return false;
  // The caller's string changes only on success, so the error message shows the text as written.
  host = bare;
  return true;
}

Status normalise(Conf& conf) {
  std::string format = lower(conf.logging.Format);
  // Any spelling of "json" passes and is stored unchanged, so "JSON" stays "JSON" and readers must
  // compare without regard to case.
  if (format.empty() || format == "plain") {
    conf.logging.Format = "plain";
  } else if (format != "json") {
    return Fail(fmt::format("invalid logging.format {}: must be \"plain\" or \"json\"", json::Quote(conf.logging.Format)));
  }

  std::string mode = lower(conf.app.ErrorMode);
  // An unset errorMode becomes "hidden", and the stored value is lower-case.
  if (mode.empty()) mode = "hidden";
  if (mode != "hidden" && mode != "medium") {
    return Fail(fmt::format("invalid app.errorMode {}: must be \"medium\" or \"hidden\"", json::Quote(conf.app.ErrorMode)));
  }
  conf.app.ErrorMode = mode;

  // Each bound keeps a setting's use (bytes, milliseconds) far from overflow.
  struct Bounded {
    const char* name;
    int64_t value;
    int64_t low;
    int64_t high;
    const char* unit;
  };
  const App& app = conf.app;
  // The entries are checked in this order, and only the first one out of range is reported.
  // maxConnections may be 0, which ConnectionLimit treats as "derive from the descriptor limit".
  const Bounded bounded[] = {
      {"maxBodySize", app.MaxBodySize, 1, kMaxMegabytes, "a number of megabytes"},
      {"bodyMemoryBudget", app.BodyMemoryBudget, 1, kMaxMegabytes, "a number of megabytes"},
      {"headerTimeout", app.HeaderTimeout, 1, kMaxTimeoutSeconds, "a number of seconds"},
      {"bodyTimeout", app.BodyTimeout, 1, kMaxTimeoutSeconds, "a number of seconds"},
      {"sendTimeout", app.SendTimeout, 1, kMaxTimeoutSeconds, "a number of seconds"},
      {"idleTimeout", app.IdleTimeout, 1, kMaxTimeoutSeconds, "a number of seconds"},
      {"maxConnections", app.MaxConnections, 0, int64_t{1} << 30, "a number of connections"},
      {"maxHeaderSize", app.MaxHeaderSize, 1, 1024, "a number of kilobytes"},
      {"maxHeaderFields", app.MaxHeaderFields, 1, 10000, "a number of fields"},
  };
  for (const Bounded& b : bounded) {
    if (b.value < b.low || b.value > b.high) {
      return Fail(fmt::format("invalid app.{} {}: must be {} from {} to {}", b.name, b.value, b.unit, b.low, b.high));
    }
  }
  // Pointers let normaliseAddress strip the brackets inside conf itself.
  for (auto [name, host] : {std::pair{"host", &conf.app.Host}, std::pair{"adminHost", &conf.app.AdminHost}}) {
    if (!normaliseAddress(*host)) {
      return Fail(fmt::format("invalid app.{} {}: must be an IP address such as \"127.0.0.1\" or \"::1\"", name,
                              json::Quote(*host)));
    }
  }
  return Ok();
}

// The token characters of an HTTP header field name, as HTTP/1.1 defines them.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Only lower-case letters appear here, because normaliseOrigin lowers its input before checking.
bool isHostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// An origin as a browser sends it in the Origin header: a scheme, "://", a
// host (a name or a bracketed IPv6 address) and an optional port, lower-cased,
// with the default port of http and https left out, so that the configured
// text compares equal to what arrives.  Anything with a path, a query or user
// information would never match and is refused.  Empty when malformed.
std::string normaliseOrigin(std::string_view written) {
  std::string o = lower(written);
  size_t sep = o.find("://");
  // A separator at position 0 means there is no scheme, and a scheme must start with a letter.
  if (sep == std::string::npos || sep == 0 || !(o[0] >= 'a' && o[0] <= 'z')) return "";
  for (size_t i = 0; i < sep; ++i) {
    char c = o[i];
    // Scheme characters are letters, digits, '-', '.' and '+'.
    if (!isHostChar(c) && c != '+') return "";
  }
  std::string_view scheme(o.data(), sep);
  std::string_view rest = std::string_view(o).substr(sep + 3);
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    // A closing bracket at position 1 means "[]", which holds no address.
    if (close == std::string_view::npos || close == 1) return "";
    for (char c : rest.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return "";
    }
    host = rest.substr(0, close + 1);
    // Anything after ']' must be ":" followed by a port.
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return "";
      port = rest.substr(close + 2);
      if (port.empty()) return "";
    }
  } else {
    // The first colon splits off the port, so "a:b:c" leaves the port "b:c", which fails the digit
    // check.
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return "";
    }
    if (host.empty()) return "";
    for (char c : host) {
      if (!isHostChar(c)) return "";
    }
  }
  // At most five digits keeps stoi clear of overflow. "99999" passes this length test and then
  // fails the 65535 test.
  if (port.size() > 5) return "";
  for (char c : port) {
    if (c < '0' || c > '9') return "";
  }
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return "";
  // The default port is dropped so that it matches what a browser sends, which omits it.
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = {};
  std::string out = std::string(scheme) + "://" + std::string(host);
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

Status validateCors(CorsSettings& cors) {
  if (!cors.Enabled) return Ok();
  if (cors.AllowOrigins.empty()) return Fail("app.cors.allowOrigins is empty");
  bool any = false;
  for (size_t i = 0; i < cors.AllowOrigins.size(); ++i) {
    std::string& origin = cors.AllowOrigins[i];
    // "*" is kept as written and skips origin parsing.
    if (origin == "*") {
      any = true;
      continue;
    }
    std::string normalised = normaliseOrigin(origin);
    if (normalised.empty()) {
      return Fail(fmt::format(
          "invalid app.cors.allowOrigins[{}] {}: must be \"*\" or an origin such as \"https://app.example.com\"", i + 1,
          json::Quote(origin)));
    }
    origin = std::move(normalised);
  }
  // "*" must stand alone; mixed with named origins it is refused.
  if (any && cors.AllowOrigins.size() > 1) return Fail("invalid app.cors.allowOrigins: \"*\" must be the only entry");
  // Browsers refuse a credentialed answer that allows any origin; the pair
  // would break every call instead of opening any.
  if (any && cors.AllowCredentials) {
    return Fail("app.cors.allowCredentials cannot be true when app.cors.allowOrigins is \"*\"");
  }
  // A maxAge of 0 is allowed.
  if (cors.MaxAge < 0) return Fail(fmt::format("invalid app.cors.maxAge {}: must be 0 or more", cors.MaxAge));
  for (size_t i = 0; i < cors.ExposeHeaders.size(); ++i) {
    const std::string& name = cors.ExposeHeaders[i];
    // Each exposed header must be a non-empty token.
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return Fail(
          fmt::format("invalid app.cors.exposeHeaders[{}] {}: must be a header name", i + 1, json::Quote(name)));
    }
  }
  return Ok();
}

// Takes the lower-cased kind.
bool supportedKind(const std::string& kind) {
  return kind == "postgresql" || kind == "mssql" || kind == "oracle" || kind == "firebird" || kind == "sqlite" ||
         kind == "ydb";
}

Status validateDatasource(const Datasource& ds, size_t n, FastRouteValidator& validator) {
  // Only this local copy is lower-cased; ds.DbType keeps its spelling for messages.
  const std::string kind = lower(ds.DbType);
  if (ds.Name.empty()) return Fail(fmt::format("datasources[{}].name is empty", n));
  // The name becomes a URL path segment, as in /pelk/{name}/openapi.json, so it must pass the
  // route-segment check.
  if (!validator.ValidateRouteSegment(ds.Name)) return Fail(fmt::format("datasources[{}].name [{}] is invalid", n, ds.Name));
  // Only sqlite goes without a parsing schema and a port; every kind, sqlite included, needs a
  // host.
  if (ds.ParsingSchema.empty() && kind != "sqlite") return Fail(fmt::format("datasources[{}].parsingSchema is empty", n));
  for (const auto& [table, routine] : ds.DmlValidation) {
    if (table.empty() || routine.empty()) {
      return Fail(fmt::format("datasources[{}].dmlValidation contains empty table or procedure name", n));
    }
  }
  if (ds.Host.empty()) return Fail(fmt::format("datasources[{}].host is empty", n));
  if (ds.Port == 0 && kind != "sqlite") return Fail(fmt::format("datasources[{}].port is empty", n));
  // The checks run in this order, so an empty dbType is usually reported first as an empty
  // parsingSchema or port.
  if (ds.DbType.empty()) return Fail(fmt::format("datasources[{}].dbType is empty", n));
  if (!supportedKind(kind)) return Fail(fmt::format("the {} datasource is not supported", ds.DbType));
  // These kinds have no validation routines to call, so entries for them would
  // be silently ignored: refuse them instead of leaving a rule unchecked.
  if (!ds.DmlValidation.empty() && (kind == "sqlite" || kind == "ydb")) {
    return Fail(fmt::format("datasources[{}].dmlValidation is not supported for {} datasources", n, kind));
  }
  // The pool wait is bounded to the range from 1 second to one day.
  if (ds.PoolTimeout < 1 || ds.PoolTimeout > kMaxTimeoutSeconds) {
    return Fail(fmt::format("invalid datasources[{}].poolTimeout {}: must be a number of seconds from 1 to {}", n,
                            ds.PoolTimeout, kMaxTimeoutSeconds));
  }
  return Ok();
}

// The transport-security settings, checked and `Encrypt` lower-cased.  A
// setting that would be ignored is refused, so that nobody believes a link
// protected that is not.
Status normaliseEncryption(Datasource& ds, size_t n) {
  const std::string kind = lower(ds.DbType);
  // Counts as set if any one of the three settings is given.
  const bool set = !ds.Encrypt.empty() || !ds.CaFile.empty() || ds.TrustServerCertificate;
  if (kind != "mssql" && kind != "oracle") {
    if (!set) return Ok();
    return Fail(fmt::format("datasources[{}]: encrypt, caFile and trustServerCertificate apply to mssql and oracle "
                            "datasources only; a {} datasource takes its own settings",
                            n, kind));
  }
  std::string mode = lower(ds.Encrypt);
  // An unset encrypt means "request". The lower-cased mode replaces the written value.
  if (mode.empty()) mode = "request";
  if (mode != "off" && mode != "request" && mode != "require" && mode != "strict") {
    return Fail(fmt::format("invalid datasources[{}].encrypt {}: must be \"off\", \"request\", \"require\" or "
                            "\"strict\"",
                            n, json::Quote(ds.Encrypt)));
  }
  ds.Encrypt = mode;
  if (kind == "oracle" && (!ds.CaFile.empty() || ds.TrustServerCertificate)) {
    return Fail(fmt::format("datasources[{}]: caFile and trustServerCertificate are not used by Oracle's driver, which "
                            "reads the certificates it trusts from the wallet that sqlnet.ora names",
                            n));
  }
  if (mode == "off" && (!ds.CaFile.empty() || ds.TrustServerCertificate)) {
    return Fail(fmt::format("datasources[{}]: caFile and trustServerCertificate need encrypt other than \"off\"", n));
  }
  if (!ds.CaFile.empty() && ds.TrustServerCertificate) {
    return Fail(fmt::format("datasources[{}]: caFile and trustServerCertificate exclude each other: the one checks "
                            "the server's certificate, the other accepts any",
                            n));
  }
  if (mode == "strict" && ds.TrustServerCertificate) {
    return Fail(fmt::format("datasources[{}]: encrypt \"strict\" always checks the server's certificate; "
                            "trustServerCertificate cannot be set with it",
                            n));
  }
  return Ok();
}

// The datasources key must be present. normalise runs first, so later checks see cleaned values,
// and the auth checks run last.
Status validate(Conf& conf, FastRouteValidator& validator) {
  if (!conf.has_datasources) return Fail("no datasources were found in the config.json file");
  PELK_TRY(normalise(conf));
  PELK_TRY(validateCors(conf.app.Cors));
  for (size_t i = 0; i < conf.datasources.size(); ++i) {
    PELK_TRY(validateDatasource(conf.datasources[i], i + 1, validator));
    PELK_TRY(normaliseEncryption(conf.datasources[i], i + 1));
  }
  PELK_TRY(detail::validateAuth(conf));
  return Ok();
}

Result<std::string> readFile(const std::string& path) {
  // Reads the whole file in 64 KiB chunks and retries reads that a signal interrupts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close can change it.
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Conf& globalConf() {
  // A function-local static is built on first use, and that first construction is thread-safe
  // under C++11 rules.
  static Conf conf;
  return conf;
}

}  // namespace

Status InitConf(const std::string& path) {
  auto text = readFile(path);
  if (!text) return Fail(text.error());
  auto conf = decode(*text);
  // Decode errors are prefixed with the file path; validation errors are returned as they are.
  if (!conf) return Fail(Error::Wrap(path, conf.error()));
  auto validator = NewFastRouteValidator();
  PELK_TRY(validate(*conf, *validator));
  // The globals change only after validation passes, so a bad file leaves the previous record in
  // place.
  SetGlobal(std::move(*conf));
  SetGlobalValidator(std::move(validator));
  return Ok();
}

Result<Conf> ParseConf(std::string_view text) {
  auto conf = decode(text);
  if (!conf) return conf;
  auto validator = NewFastRouteValidator();
  // The validator built here is discarded; it is needed only for the checks.
  if (auto st = validate(*conf, *validator); !st) return Fail(st.error());
  return conf;
}

uint64_t ConnectionLimit(const Conf& conf, uint64_t descriptor_limit) {
  // An explicit limit is used as given, without comparing it to the descriptor limit.
  if (conf.app.MaxConnections > 0) return static_cast<uint64_t>(conf.app.MaxConnections);
  // A pool without a bound (maxCons 0) is counted as this many.
  constexpr uint64_t kUnboundedPool = 64;
  // With an admin port and pools of maxCons 10 and 0, reserve is 128 + 64 + 10 + 64 = 266. A limit
  // of 1024 then leaves 758, and a limit of 256 caps the reserve at 128, leaving 128. A limit of 0
  // or 1 gives 1.
  uint64_t reserve = 128;  // logs, spooled bodies, SQLite files, the loops' own
  if (!conf.app.AdminPort.empty()) reserve += 64;
  for (const Datasource& ds : conf.datasources) {
    reserve += ds.MaxCons > 0 ? static_cast<uint64_t>(ds.MaxCons) : kUnboundedPool;
  }
  // However small the limit, half of it serves clients.
  return std::max<uint64_t>(descriptor_limit - std::min(reserve, descriptor_limit / 2), 1);
}

// Returns the same static record that SetGlobal replaces.
const Conf& Global() { return globalConf(); }

void SetGlobal(Conf conf) { globalConf() = std::move(conf); }

}  // namespace pelk::config
